// The program's command line: the parsed value (`Cli`) and the parser.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "veltrane_agent_server/cli/enroll.hpp"

namespace veltrane_agent_server::cli {

// Options of `diagnostic`. Values arrive as typed; the cap on journal_lines is applied by
// the subcommand itself.
struct DiagnosticArgs {
    std::optional<std::string> upload_url;
    std::optional<std::filesystem::path> output_dir;
    std::uint32_t journal_lines = 10000;
    std::optional<std::string> bundle_id;

    bool operator==(const DiagnosticArgs&) const = default;
};

enum class FimCommand { AcceptBaseline };

struct DaemonCommand {
    bool operator==(const DaemonCommand&) const = default;
};
struct EnrollCommand {
    enroll::EnrollArgs args;
    bool operator==(const EnrollCommand& o) const {
        return args.install_token == o.args.install_token && args.server == o.args.server &&
               args.code_fd == o.args.code_fd && args.enrollment_id == o.args.enrollment_id;
    }
};
struct DiagnosticCommand {
    DiagnosticArgs args;
    bool operator==(const DiagnosticCommand&) const = default;
};
struct StatusCommand {
    bool operator==(const StatusCommand&) const = default;
};
struct VersionCommand {
    bool operator==(const VersionCommand&) const = default;
};
struct FimSubcommand {
    FimCommand command = FimCommand::AcceptBaseline;
    bool operator==(const FimSubcommand&) const = default;
};

// The six subcommands, in help order.
using Command = std::variant<DaemonCommand, EnrollCommand, DiagnosticCommand, StatusCommand,
                             VersionCommand, FimSubcommand>;

struct Cli {
    Command command;
    std::optional<std::string> config;  // --config
    std::optional<std::string>
        log_level;  // --log-level (overrides the VELTRANE_LOG filter when it parses)
};

// What the parser decided instead of a `Cli`: help or version output (status 0) or a usage
// error (status 2), with the text for each stream.
struct ParseExit {
    int status = 0;
    std::string out;  // for standard output
    std::string err;  // for standard error
};

// "veltrane-agent-server 1.0.75 (<build id>)", the `--version` line without its line end.
std::string version_line();

// Parses the process arguments (args[0] is the program as invoked).
[[nodiscard]] tl::expected<Cli, ParseExit> parse(const std::vector<std::string>& args);

}  // namespace veltrane_agent_server::cli
