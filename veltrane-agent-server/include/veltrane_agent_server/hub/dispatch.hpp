// The dispatch hub: maps every admitted command to its case and produces the command's
// one reply. Cases that belong to other modules are supplied through `HubDeps::cases`;
// until a module supplies its case the hub answers with the kind's "not wired" reply.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "rmm_base/rt/runtime.hpp"
#include "rmm_base/rt/sync.hpp"
#include "rmm_protocol/command_envelope.hpp"
#include "rmm_nats_transport/relay_url.hpp"
#include "rmm_protocol/command_reply.hpp"
#include "veltrane_agent_server/build_info.hpp"
#include "veltrane_agent_server/hub/revert_notice.hpp"
#include "veltrane_agent_server/intake/nats_link.hpp"

namespace veltrane_agent_server::hub {

using rmm_protocol::CommandReply;

inline constexpr std::string_view kPatchPolicyFile = "/etc/opt/veltrane/agent-server/patch-policy.json";

// Running log tails by follow id; the mutex is held only around a lookup, insert or removal.
struct JournalTailRegistry {
    std::mutex mu;
    std::map<std::string, rmm_base::rt::CancellationToken, std::less<>> tails;
};

// The self-update road of the NATS link, provided by the self-update module.
struct UpdateGate {
    // Set while a self-update task runs; the hub sets it by compare-and-swap, the task
    // clears it when it ends.
    std::shared_ptr<std::atomic<bool>> in_progress;
    // Whether an update to `target` may start now (newer than `running` and not held back
    // by a recent failure); the implementation takes the update state's lock.
    std::function<bool(std::string_view target, std::string_view running)> should_dispatch;
    // Starts the self-update task (not awaited).
    std::function<void(std::string target, std::string update_id, std::string running)> start;
};

// Ends the process with the given code, at once.
using ExitFn = std::function<void(int code)>;
// Runs a program to completion (blocking); an error text only when it could not be started.
using CommandRunner =
    std::function<tl::expected<void, std::string>(const std::string& program, const std::vector<std::string>& args)>;

struct DispatchContext;
using CaseHandler = std::function<boost::asio::awaitable<CommandReply>(DispatchContext&)>;

struct HubDeps {
    // Wakes the script poll loop (cmd_poll_scripts); none when no script executor runs.
    std::shared_ptr<rmm_base::rt::Notify> script_poll_nudge;
    std::optional<UpdateGate> update;
    // Empty: flush the log and end the process without the shutdown sequence.
    ExitFn exit_process;
    // Empty: the process layer.
    CommandRunner run_command;
    // The length of one second of the restart and reboot timers and of the log-level time
    // limit (tests shorten them).
    std::chrono::nanoseconds timer_second = std::chrono::seconds(1);
    std::chrono::nanoseconds log_ttl_second = std::chrono::seconds(1);
    std::filesystem::path relay_url_file{rmm_nats_transport::relay_url::kRelayUrlFile};
    std::filesystem::path patch_policy_file{kPatchPolicyFile};
    std::string running_version = build_info::kVersion;
    // Cases of other modules by command tag (100 to 1800); each replaces the hub's entry.
    std::map<std::uint32_t, CaseHandler> cases;
};

// What one case is given.
struct DispatchContext {
    std::shared_ptr<intake::NatsLink> nats;
    std::string_view tenant_id;
    std::string_view agent_id;
    const HubDeps& deps;
    const rmm_protocol::CommandEnvelope& envelope;
    std::shared_ptr<JournalTailRegistry> journal_tails;
    // The sending end of the firewall revert notices (for the firewall session keeper).
    std::optional<RevertNoticeSender> revert_notices;
    rmm_base::rt::Executor executor;
};

// Runs the command's case and returns its one reply. Exceptions of a case are not caught
// here (the intake loop guards the call).
boost::asio::awaitable<CommandReply> dispatch_command(DispatchContext ctx);

// How the hub itself treats a kind (for the table test and the log).
enum class Handling : std::uint8_t {
    NotImplemented,  // answered "COMMAND_NOT_IMPLEMENTED" for good
    Generic,         // a case of the hub
    Module,          // a case of another module; "not wired" (or its unavailable reply) until supplied
};
struct KindInfo {
    std::uint32_t tag;  // 0 for an envelope without a command
    std::string_view label;
    Handling handling;
};
// The 51 kinds in tag order, then "cmd_empty".
const std::vector<KindInfo>& kind_table();

// The pushed document is stored when it holds a patch policy (a top-level object with the
// key "patchPolicy"): true when stored, false when it holds none, or the error text.
tl::expected<bool, std::string> store_patch_policy_push(std::string_view config_json,
                                                        const std::filesystem::path& policy_file);

}  // namespace veltrane_agent_server::hub
