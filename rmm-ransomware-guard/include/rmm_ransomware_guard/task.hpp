// The ransomware guard inside the daemon: the task the link's bring-up starts and the sink
// that publishes each signal as an AgentEvent on "…event.ransomware_signal".
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <rmm_agent_api/link.hpp>
#include <rmm_agent_api/time_source.hpp>
#include <rmm_base/rt/runtime.hpp>
#include <rmm_base/rt/sync.hpp>
#include <rmm_base/rt/task.hpp>
#include <rmm_protocol/agent_event.hpp>

#include "rmm_ransomware_guard/config.hpp"
#include "rmm_ransomware_guard/sink.hpp"

namespace rmm_ransomware_guard {

// The AgentEvent (payload tag 901) for one signal, in the link's envelope.
rmm_protocol::AgentEvent build_event(const rmm_agent_api::LinkPublisher& link,
                                     const detector::Signal& signal);

// Publishes every signal in a task of its own; a failed publish is logged
// ("ransomware_signal.publish.err") and the signal dropped.
class NatsSignalSink final : public sink::SignalSink {
  public:
    NatsSignalSink(rmm_base::rt::Executor ex,
                   std::shared_ptr<const rmm_agent_api::LinkPublisher> link);
    void emit(detector::Signal signal) override;

  private:
    rmm_base::rt::Executor ex_;
    std::shared_ptr<const rmm_agent_api::LinkPublisher> link_;
};

// The guard task: settings, roots, watcher, until `cancel` fires or the watcher ends. Logs
// "ransomware_guard.disabled_by_config", "ransomware_guard.no_valid_paths",
// "ransomware_guard.started", "ransomware_guard.cancelled", "ransomware_guard.exited_clean"
// or "ransomware_guard.exited". The watcher reads `time`.
rmm_base::rt::TaskHandle<void> spawn_ransomware_guard(
    const rmm_base::rt::Executor& ex, std::shared_ptr<const rmm_agent_api::LinkPublisher> link,
    rmm_base::rt::CancellationToken cancel, std::filesystem::path config_path,
    const rmm_agent_api::TimeSource* time = &rmm_agent_api::system_time());

}  // namespace rmm_ransomware_guard
