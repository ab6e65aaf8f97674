#include "rmm_alerts/types.hpp"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>
#include <rmm_base/time.hpp>

namespace rmm_alerts::types {

std::string_view symbol(Operator op) noexcept {
    switch (op) {
        case Operator::Gt:
            return ">";
        case Operator::Lt:
            return "<";
        case Operator::Ge:
            return ">=";
        case Operator::Le:
            return "<=";
        case Operator::Eq:
            return "==";
        case Operator::Ne:
            return "!=";
    }
    return ">";
}

std::optional<Operator> operator_from_symbol(std::string_view text) noexcept {
    for (auto op :
         {Operator::Gt, Operator::Lt, Operator::Ge, Operator::Le, Operator::Eq, Operator::Ne}) {
        if (symbol(op) == text) return op;
    }
    return std::nullopt;
}

std::string_view to_string(Severity severity) noexcept {
    switch (severity) {
        case Severity::Info:
            return "info";
        case Severity::Warning:
            return "warning";
        case Severity::Critical:
            return "critical";
    }
    return "info";
}

std::optional<Severity> severity_from_string(std::string_view text) noexcept {
    for (auto s : {Severity::Info, Severity::Warning, Severity::Critical}) {
        if (to_string(s) == text) return s;
    }
    return std::nullopt;
}

std::string_view to_string(Transition transition) noexcept {
    return transition == Transition::Fire ? "fire" : "resolve";
}

bool compare(Operator op, double average, double threshold) noexcept {
    if (std::isnan(average) || std::isnan(threshold)) return false;
    switch (op) {
        case Operator::Gt:
            return average > threshold;
        case Operator::Lt:
            return average < threshold;
        case Operator::Ge:
            return average >= threshold;
        case Operator::Le:
            return average <= threshold;
        case Operator::Eq:
            return std::fabs(average - threshold) < kEqualityEpsilon;
        case Operator::Ne:
            return std::fabs(average - threshold) >= kEqualityEpsilon;
    }
    return false;
}

std::string format_json_double(double value) {
    if (!std::isfinite(value)) return "null";
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    if (ec != std::errc{}) return "null";
    std::string s(buf, end);
    auto e = s.find('e');
    if (e != std::string::npos) {
        // "1e+20" -> "1e20", "1.5e-07" -> "1.5e-7"; the exponent marks the number as a float.
        std::size_t digits = e + 1;
        if (s[digits] == '+') {
            s.erase(digits, 1);
        } else if (s[digits] == '-') {
            ++digits;
        }
        while (digits + 1 < s.size() && s[digits] == '0') s.erase(digits, 1);
        return s;
    }
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
}

std::string format_timestamp(
    std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds> tp) {
    return rmm_base::time::format_rfc3339_shortest(tp, rmm_base::time::UtcSuffix::Z);
}

std::string AlertEvent::to_json() const {
    std::string out = "{\"rule_id\":";
    out += nlohmann::json(rule_id).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out += ",\"transition\":\"";
    out += types::to_string(transition);
    out += "\",\"timestamp\":\"";
    out += format_timestamp(timestamp);
    out += "\",\"value\":";
    out += format_json_double(value);
    out += ",\"severity\":\"";
    out += types::to_string(severity);
    out += "\"}";
    return out;
}

std::string AlertRecord::to_json() const {
    auto quote = [](const std::string& s) {
        return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    std::string out = "{\"id\":" + quote(id) + ",\"rule\":" + quote(rule) +
                      ",\"severity\":" + quote(severity) +
                      ",\"fired_at_ms\":" + std::to_string(fired_at_ms) + ",\"context\":";
    out += context ? context->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                   : std::string("null");
    out += "}";
    return out;
}

}  // namespace rmm_alerts::types
