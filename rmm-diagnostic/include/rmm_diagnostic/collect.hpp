// The collectors: each turns one source into archive members, a stub member when the
// source is unavailable.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "rmm_diagnostic/error.hpp"
#include "rmm_diagnostic/redaction.hpp"
#include "rmm_diagnostic/types.hpp"

namespace rmm_diagnostic::collect {

using error::DiagnosticError;
using redaction::RedactionPipeline;
using types::BundleEntry;
using types::BundleSpec;
using Entries = std::vector<BundleEntry>;

inline constexpr std::chrono::seconds kProgramLimit{60};
// The whole collection's time: a program is not started after it.
inline constexpr std::chrono::seconds kCollectLimit{300};
using Deadline = std::chrono::steady_clock::time_point;
// Configuration and identity files: regular files only (a FIFO or device is never opened
// for reading), at most this size.
inline constexpr std::size_t kMaxFileBytes = 8 * 1024 * 1024;
inline constexpr std::string_view kNotRegular = "not a regular file";

// Output kept of a program: the journal member alone may be 100000 lines; what a runaway
// program writes beyond these is read and dropped.
inline constexpr std::size_t kStdoutCap = std::size_t{1} << 30;
inline constexpr std::size_t kStderrCap = 64 * 1024;

// Runs the program (search path, the agent's environment, no input), its standard output
// on success; a `Subprocess` error otherwise ("spawn: {}", "exit {}; stderr={}",
// "timed out after 60s"). At the limit the process group is killed.
[[nodiscard]] tl::expected<std::string, DiagnosticError> run_captured(
    const std::string& program, const std::vector<std::string>& args,
    std::chrono::milliseconds limit = kProgramLimit, std::size_t stdout_cap = kStdoutCap);

// The member holding "<NOT AVAILABLE: {reason}>\n", as it stands.
BundleEntry stub_entry(std::string path, std::string_view reason);

namespace journal {
Entries collect(const BundleSpec& spec, const RedactionPipeline& p, Deadline deadline);
}
namespace config {
Entries collect(const BundleSpec& spec, const RedactionPipeline& p);
}
namespace identity {
void strip_sensitive(nlohmann::json& value);
Entries collect(const BundleSpec& spec, const RedactionPipeline& p);
}  // namespace identity
namespace telemetry {
[[nodiscard]] tl::expected<Entries, DiagnosticError> collect(
    const BundleSpec& spec, const RedactionPipeline& p,
    const std::shared_ptr<types::TelemetrySnapshotSource>& queue);
}
namespace alerts {
[[nodiscard]] tl::expected<Entries, DiagnosticError> collect(
    const BundleSpec& spec, const RedactionPipeline& p,
    const std::shared_ptr<types::AlertHistorySource>& history);
}
namespace sysinfo {
Entries collect(const BundleSpec& spec, const RedactionPipeline& p, Deadline deadline);
}

}  // namespace rmm_diagnostic::collect
