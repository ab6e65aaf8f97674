#include "rmm_ransomware_guard/task.hpp"

#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <rmm_base/fs.hpp>
#include <rmm_base/log.hpp>
#include <rmm_base/rt/select.hpp>
#include <rmm_base/text.hpp>
#include <rmm_protocol/agent_event.hpp>
#include <rmm_protocol/codec.hpp>

#include "rmm_ransomware_guard/watcher.hpp"

namespace rmm_ransomware_guard {
namespace {

namespace asio = boost::asio;
namespace rt = rmm_base::rt;
namespace log = rmm_base::log;
constexpr std::string_view kTarget = "veltrane_agent_server::security";

asio::awaitable<void> publish_one(std::shared_ptr<rmm_agent_api::EventPublisher> link,
                                  std::string subject, rmm_protocol::AgentEvent event) {
    const auto bytes = rmm_protocol::codec::encode(event);
    auto op = link->publish(std::move(subject), rmm_agent_api::Bytes(bytes.begin(), bytes.end()));
    auto sent = co_await std::move(op);
    if (!sent) {
        log::warn(
            kTarget, "",
            {{"event", "ransomware_signal.publish.err"}, {"error", sent.error().to_string()}});
    }
}

asio::awaitable<void> run_task(std::shared_ptr<rmm_agent_api::EventPublisher> link,
                               std::string tenant_id, std::string agent_id,
                               rt::CancellationToken cancel, std::filesystem::path config_path) {
    const config::RansomwareConfig cfg = config::load_config(config_path);
    if (!cfg.enabled) {
        log::info(kTarget, "", {{"event", "ransomware_guard.disabled_by_config"}});
        co_return;
    }
    auto roots = config::roots_of(cfg);
    if (roots.empty()) {
        log::info(kTarget, "", {{"event", "ransomware_guard.no_valid_paths"}});
        co_return;
    }
    auto ex = co_await asio::this_coro::executor;
    auto sink = std::make_shared<NatsSignalSink>(ex, std::move(link), tenant_id, agent_id);
    log::info(kTarget, "",
              {{"event", "ransomware_guard.started"},
               {"path_count", static_cast<std::uint64_t>(roots.size())},
               {"paths", rmm_base::fs::quoted_path_list(roots)}});
    auto watcher = watcher::RansomwareWatcher::create(
        std::move(roots), sink, config::watcher_config_of(cfg), watcher::kEntropyThreshold,
        watcher::kCriticalEntropyThreshold);
    auto outcome = std::make_shared<tl::expected<void, std::error_code>>();
    auto run_branch = [watcher, outcome]() -> asio::awaitable<void> {
        auto op = watcher->run();
        *outcome = co_await std::move(op);
    };
    auto branch = run_branch();
    auto cancelled = rt::wait_cancelled(cancel);
    const std::size_t which = co_await rt::first_of(std::move(cancelled), std::move(branch));
    if (which == 0) {
        log::info(kTarget, "", {{"event", "ransomware_guard.cancelled"}});
    } else if (*outcome) {
        log::info(kTarget, "", {{"event", "ransomware_guard.exited_clean"}});
    } else {
        log::warn(kTarget, "",
                  {{"event", "ransomware_guard.exited"}, {"error", outcome->error().message()}});
    }
}

}  // namespace

rmm_protocol::AgentEvent build_event(const std::string& tenant_id, const std::string& agent_id,
                                     const detector::Signal& signal) {
    rmm_protocol::AgentEvent out = rmm_protocol::build_event_envelope(
        tenant_id, agent_id, rmm_protocol::agent_event::TimestampPrecision::WholeSeconds);
    rmm_protocol::RansomwareSignalEvent payload;
    payload.timestamp = out.timestamp;
    payload.signal_kind = std::string(detector::kind_text(signal.kind));
    payload.severity = std::string(detector::severity_text(signal.severity));
    for (const auto& p : signal.paths)
        payload.paths.push_back(rmm_base::text::to_utf8_lossy(p.string()));
    payload.entropy = signal.entropy;
    payload.event_count = signal.event_count;
    payload.details_json = signal.detail;
    out.event = std::move(payload);
    return out;
}

NatsSignalSink::NatsSignalSink(rt::Executor ex, std::shared_ptr<rmm_agent_api::EventPublisher> link,
                               std::string tenant_id, std::string agent_id)
    : ex_(std::move(ex)),
      link_(std::move(link)),
      tenant_id_(std::move(tenant_id)),
      agent_id_(std::move(agent_id)) {}

void NatsSignalSink::emit(detector::Signal signal) {
    std::string subject =
        "tenant." + tenant_id_ + ".agent." + agent_id_ + ".event.ransomware_signal";
    asio::co_spawn(
        ex_, publish_one(link_, std::move(subject), build_event(tenant_id_, agent_id_, signal)),
        asio::detached);
}

rt::TaskHandle<void> spawn_ransomware_guard(const rt::Executor& ex,
                                            std::shared_ptr<rmm_agent_api::EventPublisher> link,
                                            std::string tenant_id, std::string agent_id,
                                            rt::CancellationToken cancel,
                                            std::filesystem::path config_path) {
    return rt::spawn(ex, run_task(std::move(link), std::move(tenant_id), std::move(agent_id),
                                  std::move(cancel), std::move(config_path)));
}

}  // namespace rmm_ransomware_guard
