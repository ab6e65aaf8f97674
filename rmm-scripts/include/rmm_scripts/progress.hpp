// Progress reports of script runs, sent best effort over the command websocket.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <rmm_base/rt/sync.hpp>
#include <rmm_common/error.hpp>
#include <tl/expected.hpp>

namespace rmm_scripts::progress {

using rmm_common::error::RmmError;

enum class Stage : std::uint8_t { Fetching, Starting, Running, Finalizing };
// "fetching", "starting", "running", "finalizing".
std::string_view wire_name(Stage stage) noexcept;

struct ProgressEvent {
    std::string execution_id;
    std::string stage;
    std::uint8_t pct = 0;
};

class ProgressSink {
  public:
    virtual ~ProgressSink() = default;
    virtual boost::asio::awaitable<tl::expected<void, RmmError>> emit(ProgressEvent event) = 0;
};

// The reporter of one run.
class Progress {
  public:
    Progress(std::string execution_id, std::shared_ptr<ProgressSink> sink)
        : execution_id_(std::move(execution_id)), sink_(std::move(sink)) {}
    // `pct` is clamped to 100.
    boost::asio::awaitable<tl::expected<void, RmmError>> emit(Stage stage, unsigned pct) const;
    // Emits running 50 at once and every `period` until `stop` is cancelled.
    boost::asio::awaitable<void> run_running_heartbeat(
        rmm_base::rt::CancellationToken stop,
        std::chrono::milliseconds period = std::chrono::seconds(5)) const;

  private:
    std::string execution_id_;
    std::shared_ptr<ProgressSink> sink_;
};

// One best-effort request on the command websocket: `method` with `data`, its answer awaited
// at most `bound`. A request that cannot be queued at once (no connection, full queue) is
// dropped at once; one not answered in time is abandoned. Never fails.
using BestEffortRequest = std::function<boost::asio::awaitable<void>(
    std::string method, nlohmann::json data, std::chrono::milliseconds bound)>;

// Sends each report as a "script_progress_emit" request (data: execution_id, pct, stage)
// and waits at most 250 ms for its response. No request function: the report goes nowhere.
// Always succeeds.
class ClientApiSink final : public ProgressSink {
  public:
    explicit ClientApiSink(BestEffortRequest request,
                           std::chrono::milliseconds bound = std::chrono::milliseconds(250))
        : request_(std::move(request)), bound_(bound) {}
    boost::asio::awaitable<tl::expected<void, RmmError>> emit(ProgressEvent event) override;

  private:
    BestEffortRequest request_;
    std::chrono::milliseconds bound_;
};

}  // namespace rmm_scripts::progress
