#include "rmm_fim/task.hpp"

#include <rmm_agent_api/watcher_task.hpp>
#include <rmm_base/fs.hpp>
#include <rmm_base/log.hpp>
#include <rmm_base/text.hpp>
#include <rmm_protocol/agent_event.hpp>

#include "rmm_fim/watcher.hpp"

namespace rmm_fim {
namespace {

namespace rt = rmm_base::rt;
namespace log = rmm_base::log;
constexpr std::string_view kTarget = "veltrane_agent_server::security_fim";

}  // namespace

rmm_protocol::AgentEvent build_event(const rmm_agent_api::LinkPublisher& link,
                                     const sink::FimEvent& event) {
    rmm_protocol::AgentEvent out =
        link.envelope(rmm_protocol::agent_event::TimestampPrecision::WholeSeconds);
    rmm_protocol::FimEvent payload;
    payload.timestamp = out.timestamp;
    payload.path = rmm_base::text::to_utf8_lossy(event.path.string());
    payload.change = std::string(sink::kind_text(event.kind));
    payload.old_sha256 = event.old_hash.value_or("");
    payload.new_sha256 = event.new_hash.value_or("");
    payload.size_bytes = event.size;
    out.event = std::move(payload);
    return out;
}

NatsFimSink::NatsFimSink(rt::Executor ex, std::shared_ptr<const rmm_agent_api::LinkPublisher> link)
    : ex_(std::move(ex)), link_(std::move(link)) {}

void NatsFimSink::emit(sink::FimEvent event) {
    rmm_agent_api::publish_detached(ex_, link_, "fim_event", build_event(*link_, event), kTarget,
                                    "fim_event.publish.err");
}

rt::TaskHandle<void> spawn_fim_watcher(const rt::Executor& ex,
                                       std::shared_ptr<const rmm_agent_api::LinkPublisher> link,
                                       rt::CancellationToken cancel, const FimPaths& paths,
                                       const rmm_agent_api::TimeSource* time) {
    rmm_agent_api::WatcherTask task;
    task.target = kTarget;
    task.prefix = "fim";
    task.load = [config = paths.config] {
        const config::FimConfig cfg = config::load_config(config);
        if (!cfg.enabled) return rmm_agent_api::WatcherPlan{};
        return rmm_agent_api::WatcherPlan{true, config::roots_of(cfg)};
    };
    task.start = [ex, link = std::move(link), baseline = paths.baseline,
                  time](std::vector<std::filesystem::path> roots) {
        auto sink = std::make_shared<NatsFimSink>(ex, link);
        log::info(kTarget, "",
                  {{"event", "fim.started"},
                   {"path_count", static_cast<std::uint64_t>(roots.size())},
                   {"paths", rmm_base::fs::quoted_path_list(roots)},
                   {"baseline_path", baseline.string()}});
        auto watcher = watcher::FimWatcher::create({.paths = std::move(roots),
                                                    .baseline_path = baseline,
                                                    .max_events_per_sec = 100,
                                                    .time = time},
                                                   sink);
        return rmm_agent_api::WatcherRun([watcher] { return watcher->run(); });
    };
    return rmm_agent_api::spawn_watcher_task(ex, std::move(task), std::move(cancel));
}

tl::expected<std::size_t, std::string> accept_baseline(const FimPaths& paths) {
    const config::FimConfig cfg = config::load_config(paths.config);
    return watcher::accept_baseline_paths(config::roots_of(cfg), paths.baseline);
}

}  // namespace rmm_fim
