// The alert rules installed at start-up from the configured bootstrap policy (the setting
// VELTRANE_ALERTS_POLICY).
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "rmm_alerts/engine.hpp"

namespace rmm_alerts::bootstrap {

// Reads the policy document named by the setting's value: a file path when it begins
// with "/" (YAML for *.yaml / *.yml, JSON otherwise), inline JSON else. The member
// `alertsPolicy` is the policy when present. The error is the text logged.
[[nodiscard]] tl::expected<nlohmann::json, std::string> read_alerts_policy(
    const std::string& value);

// Start-up step: installs the rules into `engine` and logs the outcome events; `value`
// is the setting's value (none: unset).
void load_alerts_bootstrap(const SharedEngine& engine, const std::optional<std::string>& value);

}  // namespace rmm_alerts::bootstrap
