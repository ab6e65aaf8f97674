#include "rmm_telemetry_cache/flusher.hpp"

#include <algorithm>
#include <variant>

#include <boost/asio/this_coro.hpp>
#include <rmm_base/log.hpp>
#include <rmm_base/rt/blocking_job.hpp>
#include <rmm_base/rt/select.hpp>
#include <rmm_base/text.hpp>

namespace rmm_telemetry_cache::flusher {

namespace {
constexpr std::string_view kTarget = "rmm_telemetry_cache::flusher";
namespace rt = rmm_base::rt;
namespace log = rmm_base::log;
using metrics::FlushOutcome;
using nlohmann::json;
using Outcome = std::pair<FlushOutcome, std::uint64_t>;
using rmm_common::error::RmmError;

// The usable entries of an id array: the non-negative integers, in order. Numbers written
// with a fraction or an exponent, or beyond the unsigned 64-bit range, parse as floating
// point and are skipped like texts and other values.
std::vector<std::uint64_t> usable_ids(const json& array) {
    std::vector<std::uint64_t> out;
    for (const auto& e : array) {
        if (e.is_number_unsigned()) {
            out.push_back(e.get<std::uint64_t>());
        } else if (e.is_number_integer() && e.get<std::int64_t>() >= 0) {
            out.push_back(static_cast<std::uint64_t>(e.get<std::int64_t>()));
        }
    }
    return out;
}

// Race branch: the ticker's next tick.
boost::asio::awaitable<void> next_tick(rt::Interval& ticker) {
    (void)co_await ticker.tick();
}
}  // namespace

FlushClientError classify_request_error(std::string error_text) {
    auto has = [&](std::string_view s) { return error_text.find(s) != std::string::npos; };
    if (has("channel closed") || has("ChannelClosed")) return FlushClientError::channel_closed();
    if (has("timeout") || has("CorrelationTimeout")) return FlushClientError::timeout();
    return FlushClientError::other(std::move(error_text));
}

boost::asio::awaitable<tl::expected<json, FlushClientError>> CommandWsFlushClient::send_batch(
    json body) {
    auto op = request_(std::string("telemetry.batch"), std::move(body), timeout_);
    auto r = co_await std::move(op);
    if (!r) co_return tl::make_unexpected(classify_request_error(std::move(r.error())));
    co_return std::move(*r);
}

boost::asio::awaitable<void> FlusherHandle::shutdown(std::chrono::milliseconds grace) {
    token_.cancel();
    auto join = task_.join_for(grace);
    (void)co_await std::move(join);
}

json build_batch_payload(const std::vector<QueueItem>& items) {
    json batch = json::array();
    const rmm_base::text::Base64Options b64{rmm_base::text::Base64Alphabet::Standard, false};
    for (const auto& item : items) {
        json row = json::object();  // keys are written in sorted order
        row["enqueued_at_ms"] =
            static_cast<std::uint64_t>(std::max<std::int64_t>(item.enqueued_at, 0));
        row["id"] = static_cast<std::uint64_t>(std::max<std::int64_t>(item.id, 0));
        row["kind"] = item.kind;
        row["payload_b64"] = rmm_base::text::base64_encode(item.payload, b64);
        row["retry_count"] = item.retry_count;
        batch.push_back(std::move(row));
    }
    return json{{"batch", std::move(batch)}};
}

Flusher::Flusher(Queue queue, std::shared_ptr<FlushClient> client, FlusherConfig config)
    : queue_(std::move(queue)), client_(std::move(client)), config_(config) {
    if (config_.flush_interval <= std::chrono::milliseconds::zero()) {
        log::warn(kTarget, "flush interval of zero raised to one second",
                  {{"event", "cache.flush.interval_raised"}});
        config_.flush_interval = std::chrono::seconds(1);
    }
}

FlusherHandle Flusher::spawn(const rt::Executor& ex) && {
    auto token = token_;
    auto self = std::make_shared<Flusher>(std::move(*this));
    auto task = rt::spawn(ex, [](std::shared_ptr<Flusher> f) -> boost::asio::awaitable<void> {
        co_await f->run();
    }(std::move(self)));
    return FlusherHandle(std::move(token), std::move(task));
}

boost::asio::awaitable<void> Flusher::run() {
    auto ex = co_await boost::asio::this_coro::executor;
    rt::Interval ticker(ex, config_.flush_interval, rt::MissedTickBehavior::Delay);
    for (;;) {
        if (token_.is_cancelled()) co_return;
        auto first = rt::first_of(rt::wait_cancelled(token_), next_tick(ticker));
        const std::size_t which = co_await std::move(first);
        if (which == 0) co_return;
        auto pass = tick_once();
        (void)co_await std::move(pass);
    }
}

boost::asio::awaitable<Outcome> Flusher::tick_once() {
    auto drain = rt::run_blocking_job(
        [q = queue_, n = config_.batch_size]() mutable { return q.drain_batch(n); });
    auto drained = co_await std::move(drain);
    if (!drained) {
        log::error(kTarget, "", {{"event", "cache.flush.join_err"}, {"error", drained.error()}});
        metrics::on_flush(FlushOutcome::Error, 0);
        co_return Outcome{FlushOutcome::Error, 0};
    }
    if (!*drained) {
        log::error(kTarget, "",
                   {{"event", "cache.flush.drain_err"}, {"error", drained->error().to_string()}});
        metrics::on_flush(FlushOutcome::Error, 0);
        co_return Outcome{FlushOutcome::Error, 0};
    }
    const std::vector<QueueItem> items = std::move(**drained);
    if (items.empty()) {
        metrics::on_flush(FlushOutcome::Empty, 0);
        co_return Outcome{FlushOutcome::Empty, 0};
    }
    const std::uint64_t n = items.size();
    auto send = client_->send_batch(build_batch_payload(items));
    auto reply = co_await std::move(send);
    if (!reply) {
        switch (reply.error().kind) {
            case FlushClientError::Kind::ChannelClosed:
                log::debug(
                    kTarget, "",
                    {{"event", "cache.flush.skip"}, {"reason", "channel_closed"}, {"batch", n}});
                metrics::on_flush(FlushOutcome::Disconnected, n);
                co_return Outcome{FlushOutcome::Disconnected, n};
            case FlushClientError::Kind::Timeout:
                log::debug(kTarget, "",
                           {{"event", "cache.flush.skip"}, {"reason", "timeout"}, {"batch", n}});
                metrics::on_flush(FlushOutcome::Disconnected, n);
                co_return Outcome{FlushOutcome::Disconnected, n};
            case FlushClientError::Kind::Other:
                break;
        }
        log::warn(kTarget, "",
                  {{"event", "cache.flush.transport_err"},
                   {"error", reply.error().message},
                   {"batch", n}});
        metrics::on_flush(FlushOutcome::Error, n);
        co_return Outcome{FlushOutcome::Error, n};
    }
    auto process = process_response(items, *reply);
    auto outcome = co_await std::move(process);
    co_return outcome;
}

BatchVerdict decide_batch_reply(const std::vector<std::uint64_t>& batch_ids, const json& reply) {
    BatchVerdict verdict;
    const json* ok = nullptr;
    if (reply.is_object()) {
        if (auto it = reply.find("ok"); it != reply.end() && it->is_boolean()) ok = &*it;
    }
    if (ok == nullptr) return verdict;  // malformed: no row changes
    auto array_of = [&](const char* key) -> const json* {
        auto it = reply.find(key);
        return it != reply.end() && it->is_array() ? &*it : nullptr;
    };
    const json* acked_json = array_of("acked_ids");
    if (ok->get<bool>()) {
        verdict.kind = BatchVerdict::Kind::Ok;
        verdict.acked = acked_json ? usable_ids(*acked_json) : batch_ids;
        return verdict;
    }
    verdict.kind = BatchVerdict::Kind::Rejected;
    if (acked_json) verdict.acked = usable_ids(*acked_json);
    const json* reject_json = array_of("reject_ids");
    verdict.rejected = reject_json ? usable_ids(*reject_json) : batch_ids;
    return verdict;
}

boost::asio::awaitable<Outcome> Flusher::process_response(const std::vector<QueueItem>& items,
                                                          const json& reply) {
    std::vector<std::uint64_t> batch_ids;
    for (const auto& item : items) batch_ids.push_back(static_cast<std::uint64_t>(item.id));
    const std::uint64_t n = batch_ids.size();
    BatchVerdict verdict = decide_batch_reply(batch_ids, reply);

    switch (verdict.kind) {
        case BatchVerdict::Kind::Malformed:
            log::warn(kTarget, "",
                      {{"event", "cache.flush.malformed_response"},
                       {"batch", n},
                       {"response", reply.dump(-1, ' ', false, json::error_handler_t::replace)}});
            metrics::on_flush(FlushOutcome::Error, n);
            co_return Outcome{FlushOutcome::Error, n};
        case BatchVerdict::Kind::Ok: {
            const std::uint64_t acked = verdict.acked.size();
            auto ack = ack_rows(std::move(verdict.acked));
            co_await std::move(ack);
            auto read_depth = rt::run_blocking_job([q = queue_]() mutable { return q.depth(); });
            auto depth = co_await std::move(read_depth);
            const std::uint64_t depth_after = depth && *depth ? **depth : 0;
            metrics::refresh_depth_gauge(depth_after);
            metrics::on_flush(FlushOutcome::Ok, acked);
            log::info(kTarget, "",
                      {{"event", "cache.flush"},
                       {"outcome", "ok"},
                       {"batch_size", acked},
                       {"depth_after", depth_after}});
            co_return Outcome{FlushOutcome::Ok, acked};
        }
        case BatchVerdict::Kind::Rejected:
            break;
    }
    const std::uint64_t rejected = verdict.rejected.size();
    auto ack = ack_rows(std::move(verdict.acked));
    co_await std::move(ack);
    auto retry = retry_rows(std::move(verdict.rejected));
    co_await std::move(retry);
    metrics::on_flush(FlushOutcome::Rejected, rejected);
    co_return Outcome{FlushOutcome::Rejected, rejected};
}

boost::asio::awaitable<void> Flusher::ack_rows(std::vector<std::uint64_t> ids) {
    if (ids.empty()) co_return;
    auto op = rt::run_blocking_job([q = queue_, &ids]() mutable { return q.ack(ids); });
    auto r = co_await std::move(op);
    if (!r) {
        log::error(kTarget, "",
                   {{"event", "cache.ack_err"},
                    {"error", RmmError::cache_error("join: " + r.error()).to_string()}});
    } else if (!*r) {
        log::error(kTarget, "", {{"event", "cache.ack_err"}, {"error", r->error().to_string()}});
    }
}

boost::asio::awaitable<void> Flusher::retry_rows(std::vector<std::uint64_t> ids) {
    if (ids.empty()) co_return;
    metrics::on_retry_increment(ids.size());
    auto op = rt::run_blocking_job([q = queue_, &ids]() mutable { return q.mark_retry(ids); });
    auto r = co_await std::move(op);
    if (!r) {
        log::error(kTarget, "", {{"event", "cache.mark_retry_join_err"}, {"error", r.error()}});
    } else if (!*r) {
        log::error(kTarget, "",
                   {{"event", "cache.mark_retry_err"}, {"error", r->error().to_string()}});
    } else if (!(*r)->empty()) {
        metrics::on_dead_letter((*r)->size());
    }
}

}  // namespace rmm_telemetry_cache::flusher
