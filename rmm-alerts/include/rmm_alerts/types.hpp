// Records of the alert engine: validated rules, transitions, and alert-history entries.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace rmm_alerts::types {

// Comparison of the window average (left) with the threshold (right).
enum class Operator : std::uint8_t { Gt, Lt, Ge, Le, Eq, Ne };
enum class Severity : std::uint8_t { Info, Warning, Critical };
enum class Transition : std::uint8_t { Fire, Resolve };

// ">", "<", ">=", "<=", "==", "!=".
std::string_view symbol(Operator op) noexcept;
std::optional<Operator> operator_from_symbol(std::string_view text) noexcept;
// "info", "warning", "critical".
std::string_view to_string(Severity severity) noexcept;
std::optional<Severity> severity_from_string(std::string_view text) noexcept;
// "fire", "resolve".
std::string_view to_string(Transition transition) noexcept;

// The absolute tolerance of `Eq` and `Ne` (the 64-bit machine epsilon).
inline constexpr double kEqualityEpsilon = 2.220446049250313e-16;

// True when `op` holds between the average and the threshold; false when either is NaN.
bool compare(Operator op, double average, double threshold) noexcept;

// One validated rule.
struct Rule {
    std::string id;
    std::string metric;
    Operator op = Operator::Gt;
    double threshold = 0.0;
    std::uint32_t window_s = 1;
    Severity severity = Severity::Info;
    std::optional<std::uint32_t> cooldown_s;

    bool operator==(const Rule&) const = default;
};

// One transition of one rule.
struct AlertEvent {
    std::string rule_id;
    Transition transition = Transition::Fire;
    std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds> timestamp;
    double value = 0.0;
    Severity severity = Severity::Info;

    // Compact JSON with the keys rule_id, transition, timestamp, value, severity in this
    // order; a non-finite value is written as null.
    std::string to_json() const;
};

// An alert-history entry, as the diagnostic bundle writes it.
struct AlertRecord {
    std::string id;
    std::string rule;
    std::string severity;
    std::int64_t fired_at_ms = 0;
    std::shared_ptr<const nlohmann::json> context;  // null = JSON null

    // Compact JSON with the keys id, rule, severity, fired_at_ms, context in this order.
    std::string to_json() const;
};

// Recent alert-history records (no implementation in the program).
class AlertHistory {
  public:
    virtual ~AlertHistory() = default;
    virtual std::vector<AlertRecord> recent(std::uint32_t n) = 0;
};

// "90.0", "80.33333333333333", "1e-7": shortest round-trip form with a fraction or an
// exponent; "null" for a non-finite value.
std::string format_json_double(double value);

// RFC 3339 in UTC with "Z" and 0, 3, 6 or 9 fractional digits as needed.
std::string format_timestamp(
    std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds> tp);

}  // namespace rmm_alerts::types

namespace rmm_alerts {
using types::AlertEvent;
using types::Operator;
using types::Rule;
using types::Severity;
using types::Transition;
}  // namespace rmm_alerts
