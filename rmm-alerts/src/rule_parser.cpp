#include "rmm_alerts/rule_parser.hpp"

#include <cmath>
#include <string>

#include <nlohmann/json.hpp>
#include <rmm_base/log.hpp>
#include <rmm_base/text.hpp>

namespace rmm_alerts::rule_parser {

namespace {
constexpr std::string_view kTarget = "rmm_alerts::rule_parser";
using nlohmann::json;
using rmm_common::error::RmmError;

// The description of an unexpected JSON value, in the decoder's words.
std::string describe(const json& v) {
    switch (v.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case json::value_t::number_integer:
            return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
        case json::value_t::number_unsigned:
            return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
        case json::value_t::number_float:
            return "floating point `" + v.dump() + "`";
        case json::value_t::string:
            return "string " + v.dump();
        case json::value_t::array:
            return "sequence";
        case json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

struct RawRule {
    std::string id, metric, op;
    double threshold = 0.0;
    std::uint32_t window_s = 0;
    std::string severity;
    std::optional<std::uint32_t> cooldown_s;
};

using Decoded = tl::expected<void, std::string>;

Decoded read_text(const json& v, std::string& out) {
    if (!v.is_string())
        return tl::make_unexpected("invalid type: " + describe(v) + ", expected a string");
    out = v.get<std::string>();
    return {};
}

Decoded read_f64(const json& v, double& out) {
    if (!v.is_number())
        return tl::make_unexpected("invalid type: " + describe(v) + ", expected f64");
    out = v.get<double>();
    return {};
}

Decoded read_u32(const json& v, std::uint32_t& out) {
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > 0xFFFFFFFFull) {
            return tl::make_unexpected("invalid value: integer `" + std::to_string(u) +
                                       "`, expected u32");
        }
        out = static_cast<std::uint32_t>(u);
        return {};
    }
    if (v.is_number_integer()) {
        auto i = v.get<std::int64_t>();
        if (i < 0 || i > 0xFFFFFFFFll) {
            return tl::make_unexpected("invalid value: integer `" + std::to_string(i) +
                                       "`, expected u32");
        }
        out = static_cast<std::uint32_t>(i);
        return {};
    }
    return tl::make_unexpected("invalid type: " + describe(v) + ", expected u32");
}

Decoded read_opt_u32(const json& v, std::optional<std::uint32_t>& out) {
    if (v.is_null()) {
        out.reset();
        return {};
    }
    std::uint32_t u = 0;
    if (auto r = read_u32(v, u); !r) return r;
    out = u;
    return {};
}

constexpr const char* kFieldNames[7] = {"id",       "metric",   "op",        "threshold",
                                        "window_s", "severity", "cooldown_s"};

Decoded read_field(RawRule& r, int index, const json& v) {
    switch (index) {
        case 0:
            return read_text(v, r.id);
        case 1:
            return read_text(v, r.metric);
        case 2:
            return read_text(v, r.op);
        case 3:
            return read_f64(v, r.threshold);
        case 4:
            return read_u32(v, r.window_s);
        case 5:
            return read_text(v, r.severity);
        default:
            return read_opt_u32(v, r.cooldown_s);
    }
}

tl::expected<RawRule, std::string> decode_raw(const json& element) {
    RawRule raw;
    if (element.is_object()) {
        for (int i = 0; i < 7; ++i) {
            auto it = element.find(kFieldNames[i]);
            if (it == element.end()) continue;
            if (auto r = read_field(raw, i, *it); !r) return tl::make_unexpected(r.error());
        }
        for (int i = 0; i < 6; ++i) {
            if (!element.contains(kFieldNames[i])) {
                return tl::make_unexpected(std::string("missing field `") + kFieldNames[i] + "`");
            }
        }
        return raw;
    }
    if (element.is_array()) {
        if (element.size() != 7) {
            return tl::make_unexpected("invalid length " + std::to_string(element.size()) +
                                       ", expected struct RawRule with 7 elements");
        }
        for (int i = 0; i < 7; ++i) {
            if (auto r = read_field(raw, i, element[static_cast<std::size_t>(i)]); !r) {
                return tl::make_unexpected(r.error());
            }
        }
        return raw;
    }
    return tl::make_unexpected("invalid type: " + describe(element) + ", expected struct RawRule");
}

// Decodes one UTF-8 sequence; the JSON reader has already checked the text.
bool has_unicode_whitespace(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        char32_t cp = b;
        std::size_t len = 1;
        if (b >= 0xF0) {
            len = 4;
            cp = b & 0x07;
        } else if (b >= 0xE0) {
            len = 3;
            cp = b & 0x0F;
        } else if (b >= 0xC0) {
            len = 2;
            cp = b & 0x1F;
        }
        for (std::size_t k = 1; k < len && i + k < s.size(); ++k) {
            cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        }
        if (rmm_base::text::is_unicode_whitespace(cp)) return true;
        i += len;
    }
    return false;
}

std::string display_double(double v) {
    if (std::isnan(v)) return "NaN";
    return v > 0 ? "inf" : "-inf";
}

tl::expected<Rule, std::string> validate(const json& element) {
    auto raw = decode_raw(element);
    if (!raw) return tl::make_unexpected("shape: " + raw.error());
    if (raw->metric.empty()) return tl::make_unexpected(std::string("metric is empty"));
    if (has_unicode_whitespace(raw->metric)) {
        return tl::make_unexpected("metric contains whitespace: " +
                                   rmm_base::text::debug_quote(raw->metric));
    }
    if (raw->window_s == 0) return tl::make_unexpected(std::string("window_s must be > 0"));
    auto op = types::operator_from_symbol(raw->op);
    if (!op)
        return tl::make_unexpected("unknown operator symbol: " +
                                   rmm_base::text::debug_quote(raw->op));
    auto severity = types::severity_from_string(raw->severity);
    if (!severity) {
        return tl::make_unexpected("unknown severity: " +
                                   rmm_base::text::debug_quote(raw->severity));
    }
    if (!std::isfinite(raw->threshold)) {
        return tl::make_unexpected("threshold is not finite: " + display_double(raw->threshold));
    }
    return Rule{std::move(raw->id), std::move(raw->metric), *op, raw->threshold, raw->window_s,
                *severity,          raw->cooldown_s};
}

}  // namespace

tl::expected<ParsedPolicy, RmmError> parse_alerts_policy(const json& policy) {
    if (!policy.is_object()) {
        return tl::make_unexpected(RmmError::alert_error("alertsPolicy must be a JSON object"));
    }
    ParsedPolicy out;
    if (auto it = policy.find("cooldown_s"); it != policy.end()) {
        if (it->is_number_unsigned()) {
            out.default_cooldown_s = static_cast<std::uint32_t>(it->get<std::uint64_t>());
        } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
            out.default_cooldown_s = static_cast<std::uint32_t>(it->get<std::int64_t>());
        }
    }
    auto rules = policy.find("rules");
    if (rules == policy.end()) {
        return tl::make_unexpected(RmmError::alert_error("alertsPolicy missing `rules` field"));
    }
    if (!rules->is_array()) {
        return tl::make_unexpected(RmmError::alert_error("alertsPolicy.rules must be an array"));
    }
    for (const auto& element : *rules) {
        auto rule = validate(element);
        if (!rule) {
            std::string id = "<anon>";
            if (element.is_object()) {
                if (auto idv = element.find("id"); idv != element.end() && idv->is_string()) {
                    id = idv->get<std::string>();
                }
            }
            rmm_base::log::warn(kTarget, "skipping malformed rule",
                                {{"event", "alerts.rule.skipped"},
                                 {"id", id},
                                 {"reason", RmmError::alert_error(rule.error()).to_string()}});
            continue;
        }
        bool duplicate = false;
        for (const auto& accepted : out.rules) {
            if (accepted.id == rule->id) {
                duplicate = true;
                break;
            }
        }
        if (duplicate) {
            rmm_base::log::warn(kTarget, "duplicate rule id — keeping the first occurrence",
                                {{"event", "alerts.rule.duplicate_id"}, {"id", rule->id}});
            continue;
        }
        out.rules.push_back(std::move(*rule));
    }
    if (out.default_cooldown_s) {
        rmm_base::log::info(kTarget, "alertsPolicy parsed",
                            {{"event", "alerts.policy.parsed"},
                             {"rule_count", static_cast<std::uint64_t>(out.rules.size())},
                             {"cooldown_default_s", *out.default_cooldown_s}});
    } else {
        rmm_base::log::info(kTarget, "alertsPolicy parsed",
                            {{"event", "alerts.policy.parsed"},
                             {"rule_count", static_cast<std::uint64_t>(out.rules.size())},
                             {"cooldown_default_s", "none"}});
    }
    return out;
}

}  // namespace rmm_alerts::rule_parser
