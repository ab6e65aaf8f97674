#include "rmm_ransomware_guard/task.hpp"

#include <rmm_agent_api/watcher_task.hpp>
#include <rmm_base/fs.hpp>
#include <rmm_base/log.hpp>
#include <rmm_base/text.hpp>
#include <rmm_protocol/agent_event.hpp>

#include "rmm_ransomware_guard/watcher.hpp"

namespace rmm_ransomware_guard {
namespace {

namespace rt = rmm_base::rt;
namespace log = rmm_base::log;
constexpr std::string_view kTarget = "veltrane_agent_server::security";

}  // namespace

rmm_protocol::AgentEvent build_event(const rmm_agent_api::LinkPublisher& link,
                                     const detector::Signal& signal) {
    rmm_protocol::AgentEvent out =
        link.envelope(rmm_protocol::agent_event::TimestampPrecision::WholeSeconds);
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

NatsSignalSink::NatsSignalSink(rt::Executor ex,
                               std::shared_ptr<const rmm_agent_api::LinkPublisher> link)
    : ex_(std::move(ex)), link_(std::move(link)) {}

void NatsSignalSink::emit(detector::Signal signal) {
    rmm_agent_api::publish_detached(ex_, link_, "ransomware_signal", build_event(*link_, signal),
                                    kTarget, "ransomware_signal.publish.err");
}

rt::TaskHandle<void> spawn_ransomware_guard(
    const rt::Executor& ex, std::shared_ptr<const rmm_agent_api::LinkPublisher> link,
    rt::CancellationToken cancel, std::filesystem::path config_path,
    const rmm_agent_api::TimeSource* time) {
    rmm_agent_api::WatcherTask task;
    task.target = kTarget;
    task.prefix = "ransomware_guard";
    auto cfg = std::make_shared<config::RansomwareConfig>();
    task.load = [config_path = std::move(config_path), cfg] {
        *cfg = config::load_config(config_path);
        if (!cfg->enabled) return rmm_agent_api::WatcherPlan{};
        return rmm_agent_api::WatcherPlan{true, config::roots_of(*cfg)};
    };
    task.start = [ex, link = std::move(link), cfg, time](std::vector<std::filesystem::path> roots) {
        auto sink = std::make_shared<NatsSignalSink>(ex, link);
        log::info(kTarget, "",
                  {{"event", "ransomware_guard.started"},
                   {"path_count", static_cast<std::uint64_t>(roots.size())},
                   {"paths", rmm_base::fs::quoted_path_list(roots)}});
        auto settings = config::watcher_config_of(*cfg);
        settings.time = time;
        auto watcher = watcher::RansomwareWatcher::create(
            std::move(roots), sink, std::move(settings), watcher::kEntropyThreshold,
            watcher::kCriticalEntropyThreshold);
        return rmm_agent_api::WatcherRun([watcher] { return watcher->run(); });
    };
    return rmm_agent_api::spawn_watcher_task(ex, std::move(task), std::move(cancel));
}

}  // namespace rmm_ransomware_guard
