// The flusher: sends waiting queue rows to the control plane as "telemetry.batch" requests
// and applies the reply.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <rmm_base/rt.hpp>
#include <tl/expected.hpp>

#include "rmm_telemetry_cache/metrics.hpp"
#include "rmm_telemetry_cache/queue.hpp"

namespace rmm_telemetry_cache::flusher {

// Why a batch got no reply.
struct FlushClientError {
    enum class Kind : std::uint8_t { ChannelClosed, Timeout, Other };
    Kind kind = Kind::Other;
    std::string message;  // Other: the failure's description

    static FlushClientError channel_closed() { return {Kind::ChannelClosed, {}}; }
    static FlushClientError timeout() { return {Kind::Timeout, {}}; }
    static FlushClientError other(std::string m) { return {Kind::Other, std::move(m)}; }
    bool operator==(const FlushClientError&) const = default;
};

// Sends one batch body and yields the control plane's reply.
class FlushClient {
  public:
    virtual ~FlushClient() = default;
    virtual boost::asio::awaitable<tl::expected<nlohmann::json, FlushClientError>> send_batch(
        nlohmann::json body) = 0;
};

// Classifies a request failure by its display text: "channel closed"/"ChannelClosed" ->
// ChannelClosed, else "timeout"/"CorrelationTimeout" -> Timeout, else Other.
FlushClientError classify_request_error(std::string error_text);

// The agent's client: a request over the command websocket with action "telemetry.batch".
class CommandWsFlushClient final : public FlushClient {
  public:
    // One request on the command websocket: action, data and time limit; yields the
    // response payload or the request error's display text.
    using RequestFn =
        std::function<boost::asio::awaitable<tl::expected<nlohmann::json, std::string>>(
            std::string action, nlohmann::json data, std::chrono::milliseconds limit)>;

    CommandWsFlushClient(RequestFn request, std::chrono::milliseconds timeout)
        : request_(std::move(request)), timeout_(timeout) {}

    boost::asio::awaitable<tl::expected<nlohmann::json, FlushClientError>> send_batch(
        nlohmann::json body) override;

  private:
    RequestFn request_;
    std::chrono::milliseconds timeout_;
};

struct FlusherConfig {
    std::size_t batch_size = 100;
    std::chrono::milliseconds flush_interval = std::chrono::seconds(30);
    std::chrono::milliseconds request_timeout = std::chrono::seconds(15);
};

// The handle of a running flusher or retention task.
class FlusherHandle {
  public:
    FlusherHandle(rmm_base::rt::CancellationToken token, rmm_base::rt::TaskHandle<void> task)
        : token_(std::move(token)), task_(std::move(task)) {}

    // Cancels the token and waits at most `grace` for the task to end; a task still
    // running then is left to finish on its own.
    boost::asio::awaitable<void> shutdown(std::chrono::milliseconds grace);
    bool is_finished() const { return task_.is_finished(); }

  private:
    rmm_base::rt::CancellationToken token_;
    rmm_base::rt::TaskHandle<void> task_;
};

// {"batch":[{"enqueued_at_ms","id","kind","payload_b64","retry_count"}, ...]} in row order.
nlohmann::json build_batch_payload(const std::vector<QueueItem>& items);

// What the control plane's reply to one batch settles, decided from the reply alone.
struct BatchVerdict {
    enum class Kind : std::uint8_t {
        Malformed,  // no boolean "ok": no row changes
        Ok,         // "ok": true
        Rejected,   // "ok": false
    };
    Kind kind = Kind::Malformed;
    std::vector<std::uint64_t> acked;     // ids to acknowledge
    std::vector<std::uint64_t> rejected;  // ids to count a rejection against
};

// Reads a batch reply: {"ok": bool, "acked_ids": [...], "reject_ids": [...]}. Only entries
// that are non-negative integers are taken from the arrays; they need not belong to the
// batch (any waiting row named is affected). "ok": true acknowledges "acked_ids" (an empty
// array acknowledges nothing), or the whole batch without the array, and counts no
// rejection; "ok": false acknowledges "acked_ids" and counts a rejection against
// "reject_ids", or against the whole batch without that array. A reply without a boolean
// "ok" settles nothing.
BatchVerdict decide_batch_reply(const std::vector<std::uint64_t>& batch_ids,
                                const nlohmann::json& reply);

class Flusher {
  public:
    // A zero flush interval is raised to one second.
    Flusher(Queue queue, std::shared_ptr<FlushClient> client, FlusherConfig config);

    // Starts the loop on `ex`; its first pass runs at once.
    FlusherHandle spawn(const rmm_base::rt::Executor& ex) &&;

    // One pass: read, send, apply the reply. Returns the outcome and its batch figure.
    boost::asio::awaitable<std::pair<metrics::FlushOutcome, std::uint64_t>> tick_once();

  private:
    boost::asio::awaitable<void> run();
    boost::asio::awaitable<std::pair<metrics::FlushOutcome, std::uint64_t>> process_response(
        const std::vector<QueueItem>& items, const nlohmann::json& reply);
    boost::asio::awaitable<void> ack_rows(std::vector<std::uint64_t> ids);
    boost::asio::awaitable<void> retry_rows(std::vector<std::uint64_t> ids);

    Queue queue_;
    std::shared_ptr<FlushClient> client_;
    rmm_base::rt::CancellationToken token_;
    FlusherConfig config_;
};

}  // namespace rmm_telemetry_cache::flusher

namespace rmm_telemetry_cache {
using flusher::CommandWsFlushClient;
using flusher::FlushClient;
using flusher::FlushClientError;
using flusher::Flusher;
using flusher::FlusherConfig;
using flusher::FlusherHandle;
}  // namespace rmm_telemetry_cache
