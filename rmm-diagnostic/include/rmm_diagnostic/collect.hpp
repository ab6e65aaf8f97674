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

// Runs the program (search path, the agent's environment, no input), its standard output
// on success; a `Subprocess` error otherwise ("spawn: {}", "exit {}; stderr={}",
// "timed out after 60s"). At the limit the process group is killed.
[[nodiscard]] tl::expected<std::string, DiagnosticError> run_captured(
    const std::string& program, const std::vector<std::string>& args,
    std::chrono::milliseconds limit = kProgramLimit);

// The member holding "<NOT AVAILABLE: {reason}>\n", redacted.
BundleEntry stub_entry(std::string path, std::string_view reason, const RedactionPipeline& p);

namespace journal {
Entries collect(const BundleSpec& spec, const RedactionPipeline& p);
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
Entries collect(const BundleSpec& spec, const RedactionPipeline& p);
}

}  // namespace rmm_diagnostic::collect
