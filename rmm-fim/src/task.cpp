#include "rmm_fim/task.hpp"

#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <rmm_base/fs.hpp>
#include <rmm_base/log.hpp>
#include <rmm_base/rt/select.hpp>
#include <rmm_base/text.hpp>
#include <rmm_protocol/agent_event.hpp>
#include <rmm_protocol/codec.hpp>

#include "rmm_fim/watcher.hpp"

namespace rmm_fim {
namespace {

namespace asio = boost::asio;
namespace rt = rmm_base::rt;
namespace log = rmm_base::log;
constexpr std::string_view kTarget = "veltrane_agent_server::security_fim";

asio::awaitable<void> publish_one(std::shared_ptr<rmm_agent_api::EventPublisher> link,
                                  std::string subject, rmm_protocol::AgentEvent event) {
    const auto bytes = rmm_protocol::codec::encode(event);
    auto op = link->publish(std::move(subject), rmm_agent_api::Bytes(bytes.begin(), bytes.end()));
    auto sent = co_await std::move(op);
    if (!sent) {
        log::warn(kTarget, "",
                  {{"event", "fim_event.publish.err"}, {"error", sent.error().to_string()}});
    }
}

asio::awaitable<void> run_task(std::shared_ptr<rmm_agent_api::EventPublisher> link,
                               std::string tenant_id, std::string agent_id,
                               rt::CancellationToken cancel, FimPaths paths) {
    const config::FimConfig cfg = config::load_config(paths.config);
    if (!cfg.enabled) {
        log::info(kTarget, "", {{"event", "fim.disabled_by_config"}});
        co_return;
    }
    auto roots = config::roots_of(cfg);
    if (roots.empty()) {
        log::info(kTarget, "", {{"event", "fim.no_valid_paths"}});
        co_return;
    }
    auto ex = co_await asio::this_coro::executor;
    auto sink = std::make_shared<NatsFimSink>(ex, std::move(link), tenant_id, agent_id);
    log::info(kTarget, "",
              {{"event", "fim.started"},
               {"path_count", static_cast<std::uint64_t>(roots.size())},
               {"paths", rmm_base::fs::quoted_path_list(roots)},
               {"baseline_path", paths.baseline.string()}});
    auto watcher = watcher::FimWatcher::create(
        {.paths = std::move(roots), .baseline_path = paths.baseline, .max_events_per_sec = 100},
        sink);
    auto outcome = std::make_shared<tl::expected<void, std::error_code>>();
    auto run_branch = [watcher, outcome]() -> asio::awaitable<void> {
        auto op = watcher->run();
        *outcome = co_await std::move(op);
    };
    auto branch = run_branch();
    auto cancelled = rt::wait_cancelled(cancel);
    const std::size_t which = co_await rt::first_of(std::move(cancelled), std::move(branch));
    if (which == 0) {
        log::info(kTarget, "", {{"event", "fim.cancelled"}});
    } else if (*outcome) {
        log::info(kTarget, "", {{"event", "fim.exited_clean"}});
    } else {
        log::warn(kTarget, "", {{"event", "fim.exited"}, {"error", outcome->error().message()}});
    }
}

}  // namespace

rmm_protocol::AgentEvent build_event(const std::string& tenant_id, const std::string& agent_id,
                                     const sink::FimEvent& event) {
    rmm_protocol::AgentEvent out = rmm_protocol::build_event_envelope(
        tenant_id, agent_id, rmm_protocol::agent_event::TimestampPrecision::WholeSeconds);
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

NatsFimSink::NatsFimSink(rt::Executor ex, std::shared_ptr<rmm_agent_api::EventPublisher> link,
                         std::string tenant_id, std::string agent_id)
    : ex_(std::move(ex)),
      link_(std::move(link)),
      tenant_id_(std::move(tenant_id)),
      agent_id_(std::move(agent_id)) {}

void NatsFimSink::emit(sink::FimEvent event) {
    std::string subject = "tenant." + tenant_id_ + ".agent." + agent_id_ + ".event.fim_event";
    asio::co_spawn(
        ex_, publish_one(link_, std::move(subject), build_event(tenant_id_, agent_id_, event)),
        asio::detached);
}

rt::TaskHandle<void> spawn_fim_watcher(const rt::Executor& ex,
                                       std::shared_ptr<rmm_agent_api::EventPublisher> link,
                                       std::string tenant_id, std::string agent_id,
                                       rt::CancellationToken cancel, FimPaths paths) {
    return rt::spawn(ex, run_task(std::move(link), std::move(tenant_id), std::move(agent_id),
                                  std::move(cancel), std::move(paths)));
}

tl::expected<std::size_t, std::string> accept_baseline(const FimPaths& paths) {
    const config::FimConfig cfg = config::load_config(paths.config);
    return watcher::accept_baseline_paths(config::roots_of(cfg), paths.baseline);
}

}  // namespace rmm_fim
