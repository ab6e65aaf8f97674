// The alerts policy: document errors, per-rule reasons in order, duplicates, cooldowns.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <rmm_base/log.hpp>

#include "rmm_alerts/rule_parser.hpp"

using namespace rmm_alerts;
using nlohmann::json;

namespace {

json good_rule(const std::string& id) {
    return json{{"id", id},        {"metric", "cpu.usage"}, {"op", ">"},
                {"threshold", 90}, {"window_s", 60},        {"severity", "critical"}};
}

TEST(AlertPolicy, DocumentErrors) {
    struct Case {
        json doc;
        std::string message;
    };
    const std::vector<Case> cases = {
        {json::array(), "alert error: alertsPolicy must be a JSON object"},
        {json("x"), "alert error: alertsPolicy must be a JSON object"},
        {json::object(), "alert error: alertsPolicy missing `rules` field"},
        {json{{"rules", json::object()}}, "alert error: alertsPolicy.rules must be an array"},
        {json{{"rules", nullptr}}, "alert error: alertsPolicy.rules must be an array"},
    };
    for (const auto& c : cases) {
        rmm_base::log::ScopedCapture cap;
        auto r = parse_alerts_policy(c.doc);
        ASSERT_FALSE(r.has_value()) << c.doc.dump();
        EXPECT_EQ(r.error().to_string(), c.message);
        EXPECT_TRUE(cap.records().empty());
    }
}

TEST(AlertPolicy, DefaultCooldownOnlyFromNonNegativeIntegers) {
    struct Case {
        json value;
        std::optional<std::uint32_t> expected;
    };
    const std::vector<Case> cases = {
        {json(0), 0u},
        {json(600), 600u},
        {json(-5), std::nullopt},
        {json(2.5), std::nullopt},
        {json("60"), std::nullopt},
        {json(nullptr), std::nullopt},
        {json(4294967296ull + 7), 7u},
    };
    for (const auto& c : cases) {
        auto r = parse_alerts_policy(json{{"rules", json::array()}, {"cooldown_s", c.value}});
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->default_cooldown_s, c.expected) << c.value.dump();
        EXPECT_TRUE(r->rules.empty());
    }
    EXPECT_EQ(parse_alerts_policy(json{{"rules", json::array()}})->default_cooldown_s,
              std::nullopt);
}

TEST(AlertPolicy, EachMalformedRuleIsSkippedWithItsFirstReason) {
    auto with = [](json patch) {
        json r = good_rule("r");
        for (auto& [k, v] : patch.items()) {
            if (v.is_null() && k != "cooldown_s")
                r.erase(k);
            else
                r[k] = v;
        }
        return r;
    };
    struct Case {
        json rule;
        std::string id;      // logged id
        std::string reason;  // "" = accepted
    };
    const std::vector<Case> cases = {
        {with({{"metric", nullptr}}), "r", "alert error: shape: missing field `metric`"},
        {with({{"window_s", 1.5}}), "r",
         "alert error: shape: invalid type: floating point `1.5`, expected u32"},
        {with({{"window_s", -1}}), "r",
         "alert error: shape: invalid value: integer `-1`, expected u32"},
        {with({{"window_s", 4294967296ull}}), "r",
         "alert error: shape: invalid value: integer `4294967296`, expected u32"},
        {with({{"threshold", "90"}}), "r",
         "alert error: shape: invalid type: string \"90\", expected f64"},
        {with({{"metric", ""}}), "r", "alert error: metric is empty"},
        {with({{"metric", "cpu usage"}}), "r",
         "alert error: metric contains whitespace: \"cpu usage\""},
        {with({{"metric", "cpu\tusage"}}), "r",
         "alert error: metric contains whitespace: \"cpu\\tusage\""},
        {with({{"window_s", 0}}), "r", "alert error: window_s must be > 0"},
        {with({{"op", "="}}), "r", "alert error: unknown operator symbol: \"=\""},
        {with({{"op", "gt"}}), "r", "alert error: unknown operator symbol: \"gt\""},
        {with({{"op", " >"}}), "r", "alert error: unknown operator symbol: \" >\""},
        {with({{"severity", "Critical"}}), "r", "alert error: unknown severity: \"Critical\""},
        // Several faults: only the first in check order is reported.
        {with({{"metric", "a b"}, {"window_s", 0}, {"op", "?"}}), "r",
         "alert error: metric contains whitespace: \"a b\""},
        {with({{"window_s", 0}, {"op", "?"}}), "r", "alert error: window_s must be > 0"},
        {json(5), "<anon>",
         "alert error: shape: invalid type: integer `5`, expected struct RawRule"},
        {with({{"id", 7}}), "<anon>",
         "alert error: shape: invalid type: integer `7`, expected a string"},
        {json::array({"r", "m", ">", 1, 1, "info"}), "<anon>",
         "alert error: shape: invalid length 6, expected struct RawRule with 7 elements"},
        {json::array({"r", "m", ">", 1, 1, "info", nullptr, 1}), "<anon>",
         "alert error: shape: invalid length 8, expected struct RawRule with 7 elements"},
        {json::array({"r", "m", ">=", 1.5, 1, "info", nullptr}), "r", ""},
        {with({{"cooldown_s", nullptr}, {"extra", true}}), "r", ""},
    };
    for (const auto& c : cases) {
        rmm_base::log::ScopedCapture cap;
        auto r = parse_alerts_policy(json{{"rules", json::array({c.rule})}});
        ASSERT_TRUE(r.has_value());
        auto skipped = cap.with_event("alerts.rule.skipped");
        if (c.reason.empty()) {
            EXPECT_EQ(r->rules.size(), 1u) << c.rule.dump();
            EXPECT_TRUE(skipped.empty());
            continue;
        }
        EXPECT_TRUE(r->rules.empty()) << c.rule.dump();
        ASSERT_EQ(skipped.size(), 1u) << c.rule.dump();
        EXPECT_EQ(skipped[0].level, rmm_base::log::Level::Warn);
        EXPECT_EQ(skipped[0].message, "skipping malformed rule");
        EXPECT_EQ(skipped[0].field("id"), c.id);
        EXPECT_EQ(skipped[0].field("reason"), c.reason) << c.rule.dump();
    }
}

TEST(AlertPolicy, NonAsciiWhitespaceInMetricIsRefused) {
    rmm_base::log::ScopedCapture cap;
    json rule = good_rule("r");
    rule["metric"] = "cpu\u00a0usage";  // no-break space
    auto r = parse_alerts_policy(json{{"rules", json::array({rule})}});
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->rules.empty());
    auto skipped = cap.with_event("alerts.rule.skipped");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].field("reason")->rfind("alert error: metric contains whitespace: ", 0),
              0u);
}

TEST(AlertPolicy, AcceptedRulesKeepOrderFieldsAndFirstOfDuplicateIds) {
    json bad_first = good_rule("dup");
    bad_first["op"] = "~";
    json array_rule = json::array({"arr", "mem.used", "!=", -1e-3, 4294967295u, "warning", 0});
    json own_cooldown = good_rule("own");
    own_cooldown["cooldown_s"] = 30;
    json second_dup = good_rule("dup");
    second_dup["threshold"] = 1;
    rmm_base::log::ScopedCapture cap;
    auto r =
        parse_alerts_policy(json{{"rules", json::array({bad_first, good_rule("dup"), array_rule,
                                                        second_dup, own_cooldown, good_rule("")})},
                                 {"cooldown_s", 120},
                                 {"other", "ignored"}});
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->rules.size(), 4u);
    EXPECT_EQ(r->rules[0],
              (Rule{"dup", "cpu.usage", Operator::Gt, 90.0, 60, Severity::Critical, std::nullopt}));
    EXPECT_EQ(r->rules[1],
              (Rule{"arr", "mem.used", Operator::Ne, -1e-3, 4294967295u, Severity::Warning, 0u}));
    EXPECT_EQ(r->rules[2].cooldown_s, 30u);
    EXPECT_EQ(r->rules[3].id, "");
    EXPECT_EQ(r->default_cooldown_s, 120u);

    auto dup = cap.with_event("alerts.rule.duplicate_id");
    ASSERT_EQ(dup.size(), 1u);
    EXPECT_EQ(dup[0].field("id"), "dup");
    EXPECT_EQ(dup[0].message, "duplicate rule id — keeping the first occurrence");
    auto parsed = cap.with_event("alerts.policy.parsed");
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(parsed[0].field("rule_count"), "4");
    EXPECT_EQ(parsed[0].field("cooldown_default_s"), "120");
}

}  // namespace
