#include "rmm_telemetry_cache/services.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <system_error>

#include <rmm_base/io_error.hpp>
#include <rmm_base/log.hpp>

namespace rmm_telemetry_cache::services {

namespace {

namespace rt = rmm_base::rt;
namespace log = rmm_base::log;
using StartResult = tl::expected<void, std::string>;

constexpr std::string_view kTarget = "veltrane_agent_server::cli::daemon";

bool world_writable_dir(const std::filesystem::path& dir) {
    struct stat st {};
    const std::filesystem::path d = dir.empty() ? std::filesystem::path(".") : dir;
    return ::stat(d.c_str(), &st) == 0 && (st.st_mode & S_IWOTH) != 0;
}

// Creates the cache directory and opens the queue file in it (on the blocking pool).
[[nodiscard]] boost::asio::awaitable<tl::expected<Queue, QueueStartError>> open_cache_queue(
    const std::filesystem::path& cache_path) {
    const std::filesystem::path cache_dir = cache_path.parent_path();
    if (!cache_dir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(cache_dir, ec);
        if (ec) {
            co_return tl::unexpected(QueueStartError{"create cache dir " + cache_dir.string(),
                                                     rmm_base::io_error_text(ec.value())});
        }
    }
    queue::OpenOptions open_options;
    // A damaged queue must not keep the daemon from starting (it would restart for ever).
    open_options.set_aside_corrupt = true;
    // Links on the way to the queue are followed (the state directory may live on another
    // disk); only a queue file in a directory anyone can write to (the development fallback
    // in the temporary directory) must not be reached through a link or be someone else's.
    if (world_writable_dir(cache_dir)) {
        open_options.no_follow = true;
        open_options.required_owner = ::geteuid();
    }
    auto open_job = [&cache_path, &open_options] { return Queue::open(cache_path, open_options); };
    auto opened = co_await rt::spawn_blocking(open_job);
    if (!opened) {
        co_return tl::unexpected(
            QueueStartError{"open queue at " + cache_path.string(), opened.error().to_string()});
    }
    co_return std::move(*opened);
}

}  // namespace

TelemetryQueueService::TelemetryQueueService(QueueServiceConfig config, std::optional<Queue>& queue,
                                             FatalFn on_fatal)
    : config_(std::move(config)), queue_(queue), on_fatal_(std::move(on_fatal)) {}

boost::asio::awaitable<StartResult> TelemetryQueueService::start() {
    auto op = open_cache_queue(config_.cache_path);
    auto opened = co_await std::move(op);
    if (!opened) {
        if (on_fatal_) on_fatal_(opened.error());
        co_return tl::unexpected(opened.error().to_string());
    }
    queue_ = std::move(*opened);
    auto depth_job = [q = *queue_]() mutable { return q.depth(); };
    auto depth = co_await rt::spawn_blocking(depth_job);
    log::info(kTarget, "",
              {{"event", "daemon.queue_open"},
               {"path", config_.cache_path},
               {"depth", depth.value_or(0)}});
    co_return StartResult{};
}

QueueFlusherService::QueueFlusherService(rt::Executor ex, Queue queue,
                                         CommandWsFlushClient::RequestFn request,
                                         QueueFlusherConfig config)
    : ex_(std::move(ex)), queue_(std::move(queue)), request_(std::move(request)), config_(config) {}

boost::asio::awaitable<StartResult> QueueFlusherService::start() {
    if (request_) {
        auto client =
            std::make_shared<CommandWsFlushClient>(request_, config_.flusher.request_timeout);
        flusher_.emplace(Flusher(queue_, std::move(client), config_.flusher).spawn(ex_));
        const auto interval_s =
            std::chrono::duration_cast<std::chrono::seconds>(config_.flusher.flush_interval);
        log::info(kTarget, "",
                  {{"event", "daemon.flusher_spawned"},
                   {"flush_interval_s", static_cast<std::uint64_t>(interval_s.count())},
                   {"batch_size", static_cast<std::uint64_t>(config_.flusher.batch_size)}});
    }
    retention_.emplace(spawn_retention_task(ex_, queue_, config_.retention));
    log::info(kTarget, "",
              {{"event", "daemon.retention_spawned"},
               {"retention_days", config_.retention.retention_days}});
    co_return StartResult{};
}

boost::asio::awaitable<void> QueueFlusherService::stop(std::chrono::milliseconds) {
    if (flusher_) {
        auto op = flusher_->shutdown(config_.flusher_grace);
        co_await std::move(op);
    }
    if (retention_) {
        auto op = retention_->shutdown(config_.retention_grace);
        co_await std::move(op);
    }
}

}  // namespace rmm_telemetry_cache::services
