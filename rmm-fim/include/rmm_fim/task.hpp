// File-integrity monitoring inside the daemon: the task the link's bring-up starts, the sink
// that publishes each change as an AgentEvent on "…event.fim_event", and the operator's
// re-baselining.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include <tl/expected.hpp>

#include <rmm_agent_api/link.hpp>
#include <rmm_agent_api/time_source.hpp>
#include <rmm_base/rt/runtime.hpp>
#include <rmm_base/rt/sync.hpp>
#include <rmm_base/rt/task.hpp>
#include <rmm_protocol/agent_event.hpp>

#include "rmm_fim/config.hpp"
#include "rmm_fim/sink.hpp"

namespace rmm_fim {

// Where the settings and the baseline live (the executable's settings say).
struct FimPaths {
    std::filesystem::path config;
    std::filesystem::path baseline;
};

// The AgentEvent (payload tag 902) for one change, in the link's envelope.
rmm_protocol::AgentEvent build_event(const rmm_agent_api::LinkPublisher& link,
                                     const sink::FimEvent& event);

// Publishes every event in a task of its own; a failed publish is logged
// ("fim_event.publish.err") and the event dropped.
class NatsFimSink final : public sink::FimEventSink {
  public:
    NatsFimSink(rmm_base::rt::Executor ex,
                std::shared_ptr<const rmm_agent_api::LinkPublisher> link);
    void emit(sink::FimEvent event) override;

  private:
    rmm_base::rt::Executor ex_;
    std::shared_ptr<const rmm_agent_api::LinkPublisher> link_;
};

// The FIM task: settings, roots, watcher, until `cancel` fires or the watcher ends. Logs
// "fim.disabled_by_config", "fim.no_valid_paths", "fim.started", "fim.cancelled",
// "fim.exited_clean" or "fim.exited". The watcher reads `time`.
rmm_base::rt::TaskHandle<void> spawn_fim_watcher(
    const rmm_base::rt::Executor& ex, std::shared_ptr<const rmm_agent_api::LinkPublisher> link,
    rmm_base::rt::CancellationToken cancel, const FimPaths& paths,
    const rmm_agent_api::TimeSource* time = &rmm_agent_api::system_time());

// `fim accept-baseline`: a fresh baseline of the configured roots, whether monitoring is on
// or off; the number of files recorded.
[[nodiscard]] tl::expected<std::size_t, std::string> accept_baseline(const FimPaths& paths);

}  // namespace rmm_fim
