// The alerts policy: a JSON document of rules, validated rule by rule.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <rmm_common/error.hpp>
#include <tl/expected.hpp>

#include "rmm_alerts/types.hpp"

namespace rmm_alerts::rule_parser {

struct ParsedPolicy {
    std::vector<Rule> rules;                          // accepted rules, in document order
    std::optional<std::uint32_t> default_cooldown_s;  // none when absent or not an integer >= 0
};

// Validates the document. A rule that does not pass is skipped with a warning; only a
// document without a usable rule list fails (`AlertError`).
[[nodiscard]] tl::expected<ParsedPolicy, rmm_common::error::RmmError> parse_alerts_policy(
    const nlohmann::json& policy);

}  // namespace rmm_alerts::rule_parser

namespace rmm_alerts {
using rule_parser::parse_alerts_policy;
using rule_parser::ParsedPolicy;
}  // namespace rmm_alerts
