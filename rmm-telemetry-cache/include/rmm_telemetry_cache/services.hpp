// The telemetry cache as services of the agent:
//   telemetry-queue  creates the cache directory and opens the queue file (on the blocking
//                    pool); the agent cannot run without it, so a failure ends the start-up;
//   queue-flusher    the flusher over the command websocket's request path (when there is
//                    one), then the queue's retention task; stopped in that order.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <rmm_agent_api/service.hpp>
#include <rmm_base/rt.hpp>
#include <tl/expected.hpp>

#include "rmm_telemetry_cache/flusher.hpp"
#include "rmm_telemetry_cache/queue.hpp"
#include "rmm_telemetry_cache/retention.hpp"

namespace rmm_telemetry_cache::services {

// Why the queue could not be made ready: the step ("create cache dir /x",
// "open queue at /x/telemetry.db") and its cause (the system's or the queue's error text).
struct QueueStartError {
    std::string context;
    std::string cause;

    // "{context}: {cause}".
    [[nodiscard]] std::string to_string() const { return context + ": " + cause; }
    bool operator==(const QueueStartError&) const = default;
};

struct QueueServiceConfig {
    // The queue file; its directory is created when missing. In a directory anyone can
    // write to, the file (and its companions) must be a regular file of this process's
    // user; a symbolic link at the path is refused everywhere.
    std::filesystem::path cache_path;
};

class TelemetryQueueService final : public rmm_agent_api::Service {
  public:
    // Receives the error of a failed start before `start` returns its text.
    using FatalFn = std::function<void(const QueueStartError&)>;

    // `queue` receives the opened queue for the services after this one; it must outlive
    // the service.
    TelemetryQueueService(QueueServiceConfig config, std::optional<Queue>& queue,
                          FatalFn on_fatal = {});

    [[nodiscard]] std::string_view name() const override { return "telemetry-queue"; }
    // Logs "daemon.queue_open" with the path and the number of waiting rows.
    [[nodiscard]] boost::asio::awaitable<tl::expected<void, std::string>> start() override;
    boost::asio::awaitable<void> stop(std::chrono::milliseconds) override { co_return; }

  private:
    QueueServiceConfig config_;
    std::optional<Queue>& queue_;
    FatalFn on_fatal_;
};

inline constexpr std::chrono::milliseconds kFlusherStopGrace{5000};
inline constexpr std::chrono::milliseconds kRetentionStopGrace{3000};

struct QueueFlusherConfig {
    // Batch size, flush interval, and the time limit of one request.
    FlusherConfig flusher;
    // Retention days, dead letters kept, the interval of the passes.
    RetentionConfig retention;
    // The waits of the stop: the flusher first, then the retention task.
    std::chrono::milliseconds flusher_grace = kFlusherStopGrace;
    std::chrono::milliseconds retention_grace = kRetentionStopGrace;
};

class QueueFlusherService final : public rmm_agent_api::Service {
  public:
    // `request` is the command websocket's request path; without one (empty) only the
    // retention task runs.
    QueueFlusherService(rmm_base::rt::Executor ex, Queue queue,
                        CommandWsFlushClient::RequestFn request, QueueFlusherConfig config = {});

    [[nodiscard]] std::string_view name() const override { return "queue-flusher"; }
    // Spawns the flusher ("daemon.flusher_spawned") and the retention task
    // ("daemon.retention_spawned").
    [[nodiscard]] boost::asio::awaitable<tl::expected<void, std::string>> start() override;
    // Stops the flusher within `flusher_grace`, then the retention task within
    // `retention_grace` (the runner's grace for this service is their sum).
    boost::asio::awaitable<void> stop(std::chrono::milliseconds) override;

  private:
    rmm_base::rt::Executor ex_;
    Queue queue_;
    CommandWsFlushClient::RequestFn request_;
    QueueFlusherConfig config_;
    std::optional<FlusherHandle> flusher_;
    std::optional<FlusherHandle> retention_;
};

}  // namespace rmm_telemetry_cache::services

namespace rmm_telemetry_cache {
using services::kFlusherStopGrace;
using services::kRetentionStopGrace;
using services::QueueFlusherConfig;
using services::QueueFlusherService;
using services::QueueServiceConfig;
using services::QueueStartError;
using services::TelemetryQueueService;
}  // namespace rmm_telemetry_cache
