// The alert engine: windows, the Idle/Firing/Cooldown table, reloads, events in the sink.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include <rmm_base/log.hpp>
#include <rmm_base/time.hpp>

#include "recording_sink.hpp"
#include "rmm_alerts/engine.hpp"

using namespace rmm_alerts;
using namespace std::chrono_literals;
using engine::Instant;
using engine::RuleState;
using Phase = RuleState::Phase;

namespace {

const Instant t0 = Instant{} + 1000h;

Rule rule(std::string id, Operator op, double threshold, std::uint32_t window_s,
          std::optional<std::uint32_t> cooldown_s = std::nullopt, std::string metric = "cpu") {
    return Rule{std::move(id), std::move(metric),  op,        threshold,
                window_s,      Severity::Critical, cooldown_s};
}

Engine engine_with(std::vector<Rule> rules,
                   std::optional<std::uint32_t> default_cooldown = std::nullopt) {
    Engine e(nullptr);
    e.reload_rules(std::move(rules), default_cooldown);
    return e;
}

TEST(AlertEngine, FireHoldResolveAndNoRefireDuringCooldown) {
    auto e = engine_with({rule("cpu-high", Operator::Gt, 90, 60)});
    auto ev = e.evaluate("cpu", t0, 95);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].transition, Transition::Fire);
    EXPECT_EQ(ev[0].value, 95.0);
    EXPECT_EQ(ev[0].severity, Severity::Critical);
    EXPECT_TRUE(e.evaluate("cpu", t0 + 10s, 96).empty());
    ev = e.evaluate("cpu", t0 + 20s, 50);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].transition, Transition::Resolve);
    EXPECT_DOUBLE_EQ(ev[0].value, (95.0 + 96.0 + 50.0) / 3.0);
    EXPECT_EQ(e.state("cpu-high"), (RuleState{Phase::Cooldown, t0 + 20s + 300s}));
    EXPECT_TRUE(e.evaluate("cpu", t0 + 30s, 99).empty());  // average 85 and cooling down
}

TEST(AlertEngine, TransitionTable) {
    struct Step {
        std::chrono::nanoseconds at;
        double value;
        std::optional<Transition> event;
        Phase phase;
    };
    struct Case {
        const char* name;
        std::optional<std::uint32_t> cooldown_s;
        std::vector<Step> steps;
    };
    const auto T = [](std::chrono::nanoseconds d) { return d; };
    const std::vector<Case> cases = {
        {"cooldown of 10 s, boundary instant included",
         10,
         {{T(0s), 100, Transition::Fire, Phase::Firing},
          {T(2s), 100, std::nullopt, Phase::Firing},
          {T(4s), 0, Transition::Resolve, Phase::Cooldown},
          {T(6s), 100, std::nullopt, Phase::Cooldown},
          {T(14s - 1ns), 100, std::nullopt, Phase::Cooldown},
          {T(14s), 100, Transition::Fire, Phase::Firing},
          {T(16s), 0, Transition::Resolve, Phase::Cooldown},
          {T(26s), 0, std::nullopt, Phase::Idle},
          {T(28s), 0, std::nullopt, Phase::Idle},
          {T(30s), 100, Transition::Fire, Phase::Firing}}},
        {"cooldown of 0 s ends at the resolving instant",
         0,
         {{T(0s), 100, Transition::Fire, Phase::Firing},
          {T(2s), 0, Transition::Resolve, Phase::Cooldown},
          {T(4s), 100, Transition::Fire, Phase::Firing}}},
        {"idle rule whose condition never holds stays idle",
         std::nullopt,
         {{T(0s), 1, std::nullopt, Phase::Idle}, {T(5s), 2, std::nullopt, Phase::Idle}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Window 1 s and samples 2 s apart (or close): the average is the sample itself
        // except where two samples fall within one second.
        auto e = engine_with({rule("r", Operator::Gt, 50, 1, c.cooldown_s)});
        for (const auto& s : c.steps) {
            auto ev = e.evaluate("cpu", t0 + s.at, s.value);
            if (s.event) {
                ASSERT_EQ(ev.size(), 1u) << "at " << s.at.count();
                EXPECT_EQ(ev[0].transition, *s.event);
            } else {
                EXPECT_TRUE(ev.empty()) << "at " << s.at.count();
            }
            EXPECT_EQ(e.state("r")->phase, s.phase) << "at " << s.at.count();
        }
    }
}

TEST(AlertEngine, OperatorsUseAnAbsoluteEpsilonAndNaNNeverHolds) {
    const double next = std::nextafter(1000.0, 2000.0);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        Operator op;
        double avg, threshold;
        bool holds;
    };
    const std::vector<Case> cases = {
        {Operator::Ge, 90, 90, true},     {Operator::Gt, 90, 90, false},
        {Operator::Le, 90, 90, true},     {Operator::Lt, 89.9, 90, true},
        {Operator::Eq, 1000, 1000, true}, {Operator::Eq, next, 1000, false},
        {Operator::Ne, next, 1000, true}, {Operator::Ne, 1000, 1000, false},
        {Operator::Eq, 1e-17, 0, true},   {Operator::Gt, nan, 0, false},
        {Operator::Lt, nan, 0, false},    {Operator::Ne, nan, 0, false},
        {Operator::Le, 0, nan, false},    {Operator::Gt, inf, 1e308, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(types::compare(c.op, c.avg, c.threshold), c.holds)
            << types::symbol(c.op) << " " << c.avg << " " << c.threshold;
    }
    // A NaN sample resolves a firing rule; the event's value is written as null.
    auto e = engine_with({rule("r", Operator::Gt, 50, 60)});
    ASSERT_EQ(e.evaluate("cpu", t0, 100).size(), 1u);
    auto ev = e.evaluate("cpu", t0 + 1s, nan);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].transition, Transition::Resolve);
    EXPECT_NE(ev[0].to_json().find("\"value\":null"), std::string::npos);
}

TEST(AlertEngine, WindowsKeepTheLargestRuleWindowAndEachRuleAveragesItsOwnSpan) {
    auto e =
        engine_with({rule("short", Operator::Gt, 1e9, 60), rule("long", Operator::Gt, 1e9, 300)});
    e.evaluate("cpu", t0, 10);
    e.evaluate("cpu", t0 + 240s, 20);
    e.evaluate("cpu", t0 + 300s, 30);  // t0 sample exactly 300 s old: kept
    EXPECT_EQ(e.windows().samples("cpu")->size(), 3u);
    EXPECT_DOUBLE_EQ(*e.windows().avg_over("cpu", 300, t0 + 300s), 20.0);
    EXPECT_DOUBLE_EQ(*e.windows().avg_over("cpu", 60, t0 + 300s),
                     25.0);  // 240 s sample exactly 60 s old
    e.evaluate("cpu", t0 + 300s + 1ns, 40);
    EXPECT_EQ(e.windows().samples("cpu")->size(), 3u);  // t0 sample now older than 300 s

    // A metric no rule names keeps one second of samples and produces nothing.
    EXPECT_TRUE(e.evaluate("disk", t0, 1).empty());
    e.evaluate("disk", t0 + 1s, 2);
    EXPECT_EQ(e.windows().samples("disk")->size(), 2u);
    e.evaluate("disk", t0 + 2s, 3);
    EXPECT_EQ(e.windows().samples("disk")->size(), 2u);
    EXPECT_FALSE(e.windows().avg_over("none", 1, t0).has_value());
}

TEST(AlertEngine, ReloadKeepsSurvivingStatesAndWindowsAndTheDefaultCooldown) {
    rmm_base::log::ScopedCapture cap;
    auto e = engine_with(
        {rule("a", Operator::Gt, 50, 60), rule("b", Operator::Gt, 50, 60, std::nullopt, "mem")},
        600);
    ASSERT_EQ(e.evaluate("cpu", t0, 100).size(), 1u);
    ASSERT_EQ(e.evaluate("mem", t0, 100).size(), 1u);
    e.evaluate("disk", t0, 1);

    // Keep a with a new threshold, drop b; no default given: 600 s stays.
    e.reload_rules({rule("a", Operator::Gt, 80, 60)}, std::nullopt);
    EXPECT_EQ(e.default_cooldown(), 600s);
    EXPECT_EQ(e.state("a")->phase, Phase::Firing);
    EXPECT_FALSE(e.state("b").has_value());
    EXPECT_NE(e.windows().samples("cpu"), nullptr);
    EXPECT_EQ(e.windows().samples("mem"), nullptr);
    EXPECT_EQ(e.windows().samples("disk"), nullptr);
    auto rec = cap.with_event("alerts.engine.reload");
    ASSERT_EQ(rec.size(), 2u);
    EXPECT_EQ(rec[1].field("rule_count"), "1");
    EXPECT_EQ(rec[1].field("cooldown_default_s"), "600");
    EXPECT_EQ(rec[1].field("retained_state"), "1");

    // Still firing under the new threshold: no re-fire; resolves only when 80 is not exceeded.
    EXPECT_TRUE(e.evaluate("cpu", t0 + 1s, 90).empty());
    auto ev = e.evaluate("cpu", t0 + 2s, -200);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].transition, Transition::Resolve);
    EXPECT_EQ(e.state("a")->until, t0 + 2s + 600s);

    // Re-adding b later starts it Idle.
    e.reload_rules(
        {rule("a", Operator::Gt, 80, 60), rule("b", Operator::Gt, 50, 60, std::nullopt, "mem")}, 5);
    EXPECT_EQ(e.default_cooldown(), 5s);
    EXPECT_FALSE(e.state("b").has_value());
    EXPECT_EQ(e.evaluate("mem", t0 + 3s, 100).size(), 1u);
}

TEST(AlertEventJson, KeysInOrderAndNumberAndTimeForms) {
    using rmm_base::time::from_unix_nanos;
    AlertEvent ev{"cpu-high", Transition::Fire, from_unix_nanos(1767323045000000000), 95.0,
                  Severity::Critical};
    EXPECT_EQ(
        ev.to_json(),
        R"({"rule_id":"cpu-high","transition":"fire","timestamp":"2026-01-02T03:04:05Z","value":95.0,"severity":"critical"})");
    struct Case {
        std::int64_t nanos;
        std::string ts;
    };
    for (const auto& c :
         std::vector<Case>{{1767323045120000000, "2026-01-02T03:04:05.120Z"},
                           {1767323045123456000, "2026-01-02T03:04:05.123456Z"},
                           {1767323045123456789, "2026-01-02T03:04:05.123456789Z"}}) {
        EXPECT_EQ(types::format_timestamp(from_unix_nanos(c.nanos)), c.ts);
    }
    struct Num {
        double v;
        std::string text;
    };
    for (const auto& n : std::vector<Num>{{90, "90.0"},
                                          {-0.5, "-0.5"},
                                          {241.0 / 3.0, "80.33333333333333"},
                                          {1e20, "1e20"},
                                          {1.5e-7, "1.5e-7"},
                                          {std::numeric_limits<double>::infinity(), "null"}}) {
        EXPECT_EQ(types::format_json_double(n.v), n.text);
    }
    AlertEvent quoted{"a\"b", Transition::Resolve, from_unix_nanos(0), 1.0, Severity::Info};
    EXPECT_EQ(
        quoted.to_json(),
        R"({"rule_id":"a\"b","transition":"resolve","timestamp":"1970-01-01T00:00:00Z","value":1.0,"severity":"info"})");
}

TEST(AlertEngine, EventsAreStoredAsAlertsRowsAndOneFailedStoreDoesNotStopTheNext) {
    auto sink = std::make_shared<test_support::RecordingSink>();
    sink->refuse_payloads_containing("\"blocked\"");
    Engine e(sink);
    e.set_wall_clock([] { return rmm_base::time::from_unix_nanos(1767323045000000000); });
    e.reload_rules({rule("blocked", Operator::Gt, 90, 60), rule("cpu-high", Operator::Gt, 90, 60)},
                   std::nullopt);
    rmm_base::log::ScopedCapture cap;
    auto events = e.evaluate("cpu", t0, 95);
    ASSERT_EQ(events.size(), 2u);
    e.emit_events_to_cache(events);
    auto failed = cap.with_event("alerts.cache.enqueue_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, rmm_base::log::Level::Warn);
    EXPECT_EQ(failed[0].field("rule_id"), "blocked");
    EXPECT_EQ(failed[0].field("error"), "refused");
    const auto rows = sink->rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].kind, "alerts");
    EXPECT_EQ(
        rows[0].payload,
        R"({"rule_id":"cpu-high","transition":"fire","timestamp":"2026-01-02T03:04:05Z","value":95.0,"severity":"critical"})");
    // Without a sink nothing is stored and nothing fails.
    Engine bare(nullptr);
    cap.clear();
    bare.emit_events_to_cache(events);
    EXPECT_FALSE(cap.has_event("alerts.cache.enqueue_failed"));
}

}  // namespace
