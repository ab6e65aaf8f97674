// The four terminal commands (open, input, resize, close) on the command registry.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <rmm_agent_api/link.hpp>
#include <rmm_agent_api/registry.hpp>
#include <rmm_protocol/commands.hpp>

#include "rmm_pty/manager.hpp"

namespace rmm_pty::commands {

// The terminal wiring the daemon builds once.
struct TerminalDispatchConfig {
    std::filesystem::path transcripts_root = "/var/opt/veltrane/agent-server/transcripts";
    std::filesystem::path cgroup_root = "/sys/fs/cgroup";
    std::shared_ptr<manager::SessionManager> manager;
    std::shared_ptr<const rmm_base::sandbox::types::ExecutionPolicy> policy;
    // Where the link's publisher for the sessions' output is found (it outlives the open
    // command); none, or an empty slot: the output is logged as not sent.
    std::shared_ptr<rmm_agent_api::LinkSlot> link;
    // The clock of the sessions (ages, recordings) and of their events' stamps.
    const rmm_agent_api::TimeSource* time = &rmm_agent_api::system_time();
    // Tests shorten the time limits and move the SELinux files.
    session::SessionLimits limits{};
    session::SelinuxPaths selinux{};
};

using rmm_protocol::CommandReply;

boost::asio::awaitable<CommandReply> dispatch_open_terminal(
    const std::string& correlation_id, std::shared_ptr<const rmm_agent_api::LinkPublisher> link,
    const rmm_protocol::OpenTerminalCommand& cmd, const TerminalDispatchConfig* cfg);
boost::asio::awaitable<CommandReply> dispatch_terminal_input(
    const std::string& correlation_id, const rmm_protocol::TerminalInputCommand& cmd,
    const TerminalDispatchConfig* cfg);
boost::asio::awaitable<CommandReply> dispatch_terminal_resize(
    const std::string& correlation_id, const rmm_protocol::TerminalResizeCommand& cmd,
    const TerminalDispatchConfig* cfg);
boost::asio::awaitable<CommandReply> dispatch_terminal_close(
    const std::string& correlation_id, const rmm_protocol::TerminalCloseCommand& cmd,
    const TerminalDispatchConfig* cfg);

// Registers the four handlers; without a wiring every terminal command is refused.
void register_handlers(rmm_agent_api::HandlerRegistry& registry,
                       std::optional<TerminalDispatchConfig> cfg);

}  // namespace rmm_pty::commands
