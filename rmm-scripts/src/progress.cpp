#include "rmm_scripts/progress.hpp"

#include <algorithm>

#include <rmm_base/log.hpp>
#include <rmm_base/rt.hpp>
#include <rmm_base/rt/select.hpp>
#include <rmm_commandws/client.hpp>
#include <rmm_commandws/metrics.hpp>

namespace rmm_scripts::progress {

namespace asio = boost::asio;
namespace rt = rmm_base::rt;

namespace {
constexpr std::string_view kTarget = "rmm_scripts::progress";
}  // namespace

std::string_view wire_name(Stage stage) noexcept {
    switch (stage) {
        case Stage::Fetching:
            return "fetching";
        case Stage::Starting:
            return "starting";
        case Stage::Running:
            return "running";
        case Stage::Finalizing:
            return "finalizing";
    }
    return "running";
}

asio::awaitable<tl::expected<void, RmmError>> Progress::emit(Stage stage, unsigned pct) const {
    ProgressEvent ev{execution_id_, std::string(wire_name(stage)),
                     static_cast<std::uint8_t>(std::min(pct, 100U))};
    auto sink = sink_;
    if (!sink) co_return tl::expected<void, RmmError>{};
    auto op = sink->emit(std::move(ev));
    auto r = co_await std::move(op);
    co_return r;
}

asio::awaitable<void> Progress::run_running_heartbeat(rt::CancellationToken stop,
                                                      std::chrono::milliseconds period) const {
    auto ex = co_await asio::this_coro::executor;
    rt::Interval interval(ex, period, rt::MissedTickBehavior::Skip);
    auto on_tick = [&interval]() -> asio::awaitable<void> { (void)co_await interval.tick(); };
    for (;;) {
        auto tick = on_tick();
        const std::size_t which = co_await rt::first_of(rt::wait_cancelled(stop), std::move(tick));
        if (which == 0 || stop.is_cancelled()) co_return;
        auto op = emit(Stage::Running, 50);
        auto r = co_await std::move(op);
        if (!r)
            rmm_base::log::debug(kTarget, "progress sink unavailable; running heartbeat skipped",
                                 {{"event", "progress.emit.err"}, {"execution_id", execution_id_}});
    }
}

asio::awaitable<tl::expected<void, RmmError>> ClientApiSink::emit(ProgressEvent event) {
    using R = tl::expected<void, RmmError>;
    auto inbox = inbox_;
    if (!inbox) co_return R{};
    std::optional<rmm_commandws::OutboundSender> tx = inbox->current_tx();
    if (!tx) co_return R{};
    rmm_commandws::types::Json data = rmm_commandws::types::Json::object();
    data["execution_id"] = event.execution_id;
    data["pct"] = event.pct;
    data["stage"] = event.stage;
    const auto& correlation = inbox->correlation();
    auto [id, rx] = correlation.register_request();
    rmm_commandws::AgentMessage message =
        rmm_commandws::AgentMessage::request(id, "script_progress_emit", std::move(data));
    // A full queue drops the report at once: a run never waits for a slot.
    auto queued = tx->send_best_effort(std::move(message));
    if (queued && *queued) {
        auto recv_op = rx.recv();
        auto got = co_await rt::timeout(std::move(recv_op), bound_);
        (void)got;
    }
    correlation.remove(id);
    rmm_commandws::metrics::gauge_set(rmm_commandws::metrics::kPendingRequests,
                                      static_cast<double>(correlation.len()));
    co_return R{};
}

}  // namespace rmm_scripts::progress
