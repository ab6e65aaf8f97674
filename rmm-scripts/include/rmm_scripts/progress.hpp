// Progress reports of script runs, sent best effort over the command websocket.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <rmm_base/rt/sync.hpp>
#include <rmm_common/error.hpp>
#include <tl/expected.hpp>

namespace rmm_commandws::client {
class InnerInbox;
}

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

// Sends each report as a "script_progress_emit" request on the command websocket and
// waits at most 250 ms for its response. No connection or a full queue: the report is
// dropped at once; no response in time: abandoned. Always succeeds.
class ClientApiSink final : public ProgressSink {
  public:
    explicit ClientApiSink(std::shared_ptr<rmm_commandws::client::InnerInbox> inbox,
                           std::chrono::milliseconds bound = std::chrono::milliseconds(250))
        : inbox_(std::move(inbox)), bound_(bound) {}
    boost::asio::awaitable<tl::expected<void, RmmError>> emit(ProgressEvent event) override;

  private:
    std::shared_ptr<rmm_commandws::client::InnerInbox> inbox_;
    std::chrono::milliseconds bound_;
};

}  // namespace rmm_scripts::progress
