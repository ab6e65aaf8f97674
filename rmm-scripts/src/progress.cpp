#include "rmm_scripts/progress.hpp"

#include <algorithm>

#include <rmm_base/log.hpp>
#include <rmm_base/rt.hpp>
#include <rmm_base/rt/select.hpp>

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
    if (!request_) co_return R{};
    nlohmann::json data = nlohmann::json::object();
    data["execution_id"] = event.execution_id;
    data["pct"] = event.pct;
    data["stage"] = event.stage;
    auto op = request_("script_progress_emit", std::move(data), bound_);
    co_await std::move(op);
    co_return R{};
}

}  // namespace rmm_scripts::progress
