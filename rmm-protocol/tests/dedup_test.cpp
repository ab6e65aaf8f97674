// Command de-duplication cache and correlation-id admission.
#include <gtest/gtest.h>

#include <string>

#include "rmm_protocol/command_admission.hpp"
#include "rmm_protocol/command_dedup.hpp"

namespace {

namespace rp = rmm_protocol;
using rp::CommandReply;
using rp::DedupCache;

const rp::Timestamp kAt{1700000000, 0};

TEST(DedupCache, EmptyIdIsAlwaysNewAndNeverStored) {
    DedupCache cache;
    EXPECT_TRUE(cache.try_mark_seen("", 200, 100));
    EXPECT_TRUE(cache.try_mark_seen("", 200, 100));
    EXPECT_EQ(cache.size(), 0U);
    cache.record_outcome("", CommandReply::acked("c", kAt));
    EXPECT_EQ(cache.try_get_outcome(""), nullptr);
}

TEST(DedupCache, DuplicateWithinLifeAndRecordedOutcome) {
    DedupCache cache;
    EXPECT_TRUE(cache.try_mark_seen("cmd-1", 400, 100));
    EXPECT_FALSE(cache.try_mark_seen("cmd-1", 900, 399));
    EXPECT_EQ(cache.find("cmd-1")->expiry, 400);  // a duplicate does not extend the entry
    EXPECT_EQ(cache.try_get_outcome("cmd-1"), nullptr);

    cache.record_outcome("cmd-1", CommandReply::failed("c", "E1", "first", kAt));
    cache.record_outcome("cmd-1", CommandReply::completed("c", R"({"n":1})", kAt));
    const rp::RecordedOutcome* out = cache.try_get_outcome("cmd-1");
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(*out, (rp::RecordedOutcome{3, false, "", "", R"({"n":1})"}));

    const CommandReply replay = out->to_reply("dup-corr", rp::Timestamp{1700000005, 1});
    EXPECT_EQ(replay.correlation_id, "dup-corr");
    EXPECT_EQ(replay.status, 3);
    EXPECT_EQ(replay.result_json, R"({"n":1})");
    EXPECT_EQ(replay.timestamp, (rp::Timestamp{1700000005, 1}));
}

TEST(DedupCache, ExpiryAtNowPurgesAndReinserts) {
    DedupCache cache;
    ASSERT_TRUE(cache.try_mark_seen("a", 150, 100));
    ASSERT_TRUE(cache.try_mark_seen("b", 500, 100));
    cache.record_outcome("a", CommandReply::acked("c", kAt));
    const auto first_seq = cache.find("a")->sequence;
    EXPECT_TRUE(cache.try_mark_seen("a", 450, 150));  // now == expiry: purged, handled again
    EXPECT_GT(cache.find("a")->sequence, first_seq);
    EXPECT_EQ(cache.find("a")->expiry, 450);
    EXPECT_EQ(cache.try_get_outcome("a"), nullptr);
    EXPECT_NE(cache.find("b"), nullptr);
}

TEST(DedupCache, OverflowEvictsOnlyTheOldest) {
    DedupCache cache;
    for (std::size_t i = 0; i < rp::command_dedup::kCapacity; ++i)
        ASSERT_TRUE(cache.try_mark_seen("id-" + std::to_string(i), 10000, 100));
    EXPECT_EQ(cache.size(), 8192U);
    EXPECT_EQ(cache.find("id-0")->sequence, 1U);
    EXPECT_TRUE(cache.try_mark_seen("id-new", 10000, 100));
    EXPECT_EQ(cache.size(), 8192U);
    EXPECT_EQ(cache.find("id-0"), nullptr);
    EXPECT_NE(cache.find("id-1"), nullptr);
    EXPECT_EQ(cache.find("id-new")->sequence, 8193U);
    // The evicted id is new again.
    EXPECT_TRUE(cache.try_mark_seen("id-0", 10000, 100));
    EXPECT_EQ(cache.find("id-1"), nullptr);
}

TEST(DedupCache, OutcomeForUnknownIdIsNotStored) {
    DedupCache cache;
    cache.record_outcome("never", CommandReply::acked("c", kAt));
    EXPECT_EQ(cache.size(), 0U);
    EXPECT_EQ(cache.try_get_outcome("never"), nullptr);
}

TEST(CorrelationId, Shapes) {
    using rp::command_admission::is_valid_correlation_id;
    const std::string max = std::string(60, 'a') + "-Z9z";
    ASSERT_EQ(max.size(), 64U);
    EXPECT_TRUE(is_valid_correlation_id("a"));
    EXPECT_TRUE(is_valid_correlation_id(max));
    EXPECT_TRUE(is_valid_correlation_id("550e8400-e29b-41d4-a716-446655440000"));
    for (const std::string& bad :
         {std::string(), max + "a", std::string("a_b"), std::string("a b"), std::string("a.b"),
          std::string("caf\xc3\xa9"), std::string("a\0b", 3), std::string("a/b")})
        EXPECT_FALSE(is_valid_correlation_id(bad)) << bad;
}

}  // namespace
