// The alert rules installed at start-up from VELTRANE_ALERTS_POLICY.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <rmm_alerts/engine.hpp>

namespace veltrane_agent_server::cli::daemon {

// Reads the policy document named by the variable's value: a file path when it begins
// with "/" (YAML for *.yaml / *.yml, JSON otherwise), inline JSON else. The member
// `alertsPolicy` is the policy when present. The error is the text logged.
tl::expected<nlohmann::json, std::string> read_alerts_policy(const std::string& value);

// Start-up step: installs the rules into `engine` and logs the outcome events.
void load_alerts_bootstrap(const rmm_alerts::SharedEngine& engine, const std::optional<std::string>& value);

}  // namespace veltrane_agent_server::cli::daemon
