#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "rmm_synthetic/state.hpp"

namespace {

using namespace rmm_synthetic;
using types::CheckDef;
using types::CheckStatus;
using types::CheckType;
using types::Json;

// A state on a clock the test moves.
struct Fixture {
    rmm_agent_api::ManualClock clock;
    state::SyntheticState st{&clock};
    void advance(std::chrono::seconds s) { clock.advance(s); }
};

CheckDef def(std::string id, std::string name = "", std::uint32_t interval = 60,
             Json config = Json::object(), CheckType type = CheckType::LogPattern) {
    CheckDef d;
    d.id = id;
    d.name = name.empty() ? id : name;
    d.interval_seconds = interval;
    d.config = std::move(config);
    d.type = type;
    return d;
}

std::vector<std::string> ids(const std::vector<CheckDef>& list) {
    std::vector<std::string> out;
    for (const auto& d : list) out.push_back(d.id);
    return out;
}

TEST(State, HashGate) {
    Fixture f;
    EXPECT_FALSE(f.st.apply_config({def("a")}, ""));
    EXPECT_TRUE(f.st.due_checks().empty());
    EXPECT_TRUE(f.st.apply_config({def("a")}, "h1"));
    f.st.record_result(def("a"), CheckStatus::Ok, 5, std::nullopt, 10, 100);
    // Same tag, different list: nothing changes.
    EXPECT_FALSE(f.st.apply_config({def("b")}, "h1"));
    EXPECT_EQ(f.st.snapshot_results().size(), 1u);
    EXPECT_EQ(f.st.log_offset("a"), 10u);
    EXPECT_TRUE(f.st.apply_config({def("b")}, "h2"));
    EXPECT_TRUE(f.st.snapshot_results().empty());
    EXPECT_EQ(f.st.log_offset("a"), std::nullopt);
}

TEST(State, CapAndClamps) {
    Fixture f;
    std::vector<CheckDef> list;
    for (int i = 0; i < 51; ++i) list.push_back(def("c" + std::to_string(i)));
    f.st.record_result(def("c50"), CheckStatus::Ok, 1, std::nullopt, std::nullopt, 1);
    ASSERT_TRUE(f.st.apply_config(list, "h"));
    EXPECT_EQ(f.st.due_checks().size(), 50u);
    EXPECT_EQ(f.st.log_offset("c50"), std::nullopt);

    const std::vector<std::pair<std::uint32_t, std::uint32_t>> clamps = {
        {0, 30}, {29, 30}, {30, 30}, {31, 31}, {3599, 3599}, {3600, 3600}, {86400, 3600}};
    std::vector<CheckDef> defs;
    for (const auto& [in, _] : clamps) defs.push_back(def("i" + std::to_string(in), "", in));
    ASSERT_TRUE(f.st.apply_config(defs, "clamps"));
    for (const auto& d : f.st.due_checks())
        f.st.record_result(d, CheckStatus::Ok, std::nullopt, std::nullopt, std::nullopt, 1);
    for (const auto& [in, want] : clamps) {
        Fixture g;
        ASSERT_TRUE(g.st.apply_config({def("x", "", in)}, "h"));
        g.st.record_result(def("x"), CheckStatus::Ok, std::nullopt, std::nullopt, std::nullopt, 1);
        g.advance(std::chrono::seconds(want - 1));
        EXPECT_TRUE(g.st.due_checks().empty()) << in;
        g.advance(std::chrono::seconds(1));
        EXPECT_EQ(g.st.due_checks().size(), 1u) << in;
    }
}

TEST(State, ConfigChangeResetsOffsetAndCounterOnly) {
    Fixture f;
    ASSERT_TRUE(f.st.apply_config({def("a", "A", 60, Json{{"path", "/var/log/x"}})}, "1"));
    f.st.record_result(def("a", "A"), CheckStatus::Fail, std::nullopt, "x", 40, 7);
    f.st.record_result(def("a", "A"), CheckStatus::Fail, std::nullopt, "x", 50, 8);
    // Name and interval only: nothing touched.
    ASSERT_TRUE(f.st.apply_config({def("a", "A2", 90, Json{{"path", "/var/log/x"}})}, "2"));
    EXPECT_EQ(f.st.log_offset("a"), 50u);
    EXPECT_EQ(f.st.snapshot_results()[0].name, "A");
    EXPECT_EQ(f.st.snapshot_results()[0].consecutive_failures, 2u);
    // Config changed: offset cleared, counter zeroed, result and schedule kept.
    ASSERT_TRUE(f.st.apply_config({def("a", "A2", 90, Json{{"path", "/var/log/y"}})}, "3"));
    EXPECT_EQ(f.st.log_offset("a"), std::nullopt);
    EXPECT_TRUE(f.st.due_checks().empty());
    auto r = f.st.record_result(def("a", "A2"), CheckStatus::Fail, std::nullopt, std::nullopt,
                                std::nullopt, 9);
    EXPECT_EQ(r.consecutive_failures, 1u);
    EXPECT_EQ(r.name, "A2");
    // Type changed with the same config: reset as well; 1 against 1.0 is a change.
    f.st.record_result(def("a", "A2"), CheckStatus::Fail, std::nullopt, std::nullopt, 60, 9);
    ASSERT_TRUE(f.st.apply_config(
        {def("a", "A2", 90, Json{{"path", "/var/log/y"}}, CheckType::Process)}, "4"));
    EXPECT_EQ(f.st.log_offset("a"), std::nullopt);
    f.st.record_result(def("a"), CheckStatus::Ok, std::nullopt, std::nullopt, 70, 9);
    ASSERT_TRUE(
        f.st.apply_config({def("a", "", 60, Json::parse(R"({"n":1})"), CheckType::Process)}, "5"));
    f.st.record_result(def("a"), CheckStatus::Ok, std::nullopt, std::nullopt, 70, 9);
    ASSERT_TRUE(f.st.apply_config(
        {def("a", "", 60, Json::parse(R"({"n":1.0})"), CheckType::Process)}, "6"));
    EXPECT_EQ(f.st.log_offset("a"), std::nullopt);
}

TEST(State, CountersDetailsAndOrder) {
    Fixture f;
    ASSERT_TRUE(f.st.apply_config({def("b"), def("a"), def("B"), def("off")}, "h"));
    std::vector<std::uint32_t> counts;
    for (auto s : {CheckStatus::Ok, CheckStatus::Fail, CheckStatus::Error, CheckStatus::Fail,
                   CheckStatus::Ok})
        counts.push_back(
            f.st.record_result(def("b"), s, std::nullopt, std::nullopt, std::nullopt, 1)
                .consecutive_failures);
    EXPECT_EQ(counts, (std::vector<std::uint32_t>{0, 1, 2, 3, 0}));

    const std::string long_detail(250, 'd');
    auto r =
        f.st.record_result(def("a"), CheckStatus::Fail, std::nullopt, long_detail, std::nullopt, 2);
    EXPECT_EQ(r.detail->size(), 200u);
    EXPECT_EQ(f.st.record_result(def("a"), CheckStatus::Fail, std::nullopt, std::string(200, 'e'),
                                 std::nullopt, 2)
                  .detail->size(),
              200u);
    EXPECT_FALSE(
        f.st.record_result(def("B"), CheckStatus::Ok, 3, std::nullopt, std::nullopt, 2).detail);
    std::vector<std::string> names;
    for (const auto& res : f.st.snapshot_results()) names.push_back(res.name);
    EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "b"}));

    // A disabled check is never due but keeps its last result.
    f.st.record_result(def("off"), CheckStatus::Ok, std::nullopt, std::nullopt, std::nullopt, 3);
    auto off = def("off");
    off.enabled = false;
    ASSERT_TRUE(f.st.apply_config({def("b"), def("a"), def("B"), off}, "h2"));
    f.advance(std::chrono::hours(2));
    EXPECT_EQ(ids(f.st.due_checks()), (std::vector<std::string>{"b", "a", "B"}));
    EXPECT_EQ(f.st.snapshot_results().size(), 4u);
}

TEST(State, SharedAndRemovedIds) {
    Fixture f;
    ASSERT_TRUE(f.st.apply_config({def("x", "one"), def("x", "two")}, "h"));
    EXPECT_EQ(f.st.due_checks().size(), 2u);
    f.st.record_result(def("x", "two"), CheckStatus::Fail, std::nullopt, std::nullopt, std::nullopt,
                       1);
    auto snap = f.st.snapshot_results();
    ASSERT_EQ(snap.size(), 2u);
    EXPECT_EQ(snap[0], snap[1]);
    for (std::uint64_t i = 0; i < 3; ++i)
        f.st.record_result(def("y"), CheckStatus::Fail, std::nullopt, std::nullopt, std::nullopt,
                           1);
    // A removed id's entry is not shown; the entry it made goes with the next list.
    EXPECT_EQ(f.st.snapshot_results().size(), 2u);
}

}  // namespace
