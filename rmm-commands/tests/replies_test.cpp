// Reply builders and their wire form, the RFC 3339 conversion, the coverage document and
// the reporter's start-up and cancellation.
#include <gtest/gtest.h>

#include <thread>

#include "intake_fake_link.hpp"
#include "intake_support.hpp"
#include "rmm_commands/coverage.hpp"
#include "rmm_protocol/agent_event.hpp"

namespace {

using namespace intake_test;
using namespace std::chrono_literals;
using rp::ReplyStatus;

TEST(Replies, EachStatusFillsExactlyItsFields) {
    const auto acked = api::build_acked_reply("c1");
    const auto done = api::build_completed_reply_with_result("c1", "");
    const auto failed = api::build_failed_reply("c1", "PATCH_SCAN_FAILED", "boom");
    const auto rejected = api::build_rejected_reply("c1", "VALIDATION_ERROR", "follow_id required");
    const auto expired = api::build_expired_reply("c1", "command expired before dispatch");
    EXPECT_EQ(acked.status, 1);
    EXPECT_EQ(done.status, 3);
    EXPECT_EQ(failed.status, 4);
    EXPECT_EQ(rejected.status, 5);
    EXPECT_EQ(expired.status, 6);
    EXPECT_TRUE(failed.retryable);
    EXPECT_FALSE(rejected.retryable);
    EXPECT_FALSE(expired.retryable);
    EXPECT_EQ(expired.error_code, "EXPIRED");
    EXPECT_EQ(expired.error_message, "command expired before dispatch");
    for (const auto* r : {&acked, &done, &failed, &rejected, &expired}) {
        ASSERT_TRUE(r->timestamp.has_value());
        EXPECT_GT(r->timestamp->seconds, 1'700'000'000);
        EXPECT_EQ(r->correlation_id, "c1");
    }
    // An empty result writes no field 10; a non-empty one does.
    auto has_field10 = [](const rp::CommandReply& r) {
        const auto bytes = r.encode_to_vec();
        return std::find(bytes.begin(), bytes.end(), std::uint8_t{0x52}) != bytes.end();
    };
    EXPECT_FALSE(has_field10(done));
    EXPECT_TRUE(has_field10(api::build_completed_reply_with_result("c1", R"({"patchCount":2})")));
}

TEST(Replies, RecordedOutcomeKeepsEverythingButCorrelationIdAndTime) {
    auto original = api::build_completed_reply_with_result("first", R"({"installed":3})");
    original.timestamp = rp::Timestamp{100, 5};
    const auto outcome = rp::RecordedOutcome::from_reply(original);
    const auto replay = api::reply_from_recorded("second", outcome);
    EXPECT_EQ(replay.correlation_id, "second");
    EXPECT_EQ(replay.status, original.status);
    EXPECT_EQ(replay.result_json, original.result_json);
    ASSERT_TRUE(replay.timestamp.has_value());
    EXPECT_GT(replay.timestamp->seconds, 100);
}

TEST(Replies, Rfc3339WithOffsetIsConvertedToUtc) {
    const auto ts = api::rfc3339_to_proto_timestamp("2024-03-01T12:00:00.250+01:00");
    ASSERT_TRUE(ts.has_value());
    EXPECT_EQ(ts->seconds, 1709290800);  // 11:00:00 UTC
    EXPECT_EQ(ts->nanos, 250'000'000);
    EXPECT_FALSE(api::rfc3339_to_proto_timestamp("2024-03-01 12:00").has_value());
    EXPECT_FALSE(api::rfc3339_to_proto_timestamp("").has_value());
}

TEST(Coverage, DocumentHasSortedKeysAndNoBlanks) {
    EXPECT_EQ(
        commands::build_cmd_sig_coverage_payload(0, 0, 3, false, false),
        R"({"enforce":false,"invalid":0,"pinned":false,"type":"cmd_sig_coverage","unsigned":3,"valid":0})");
    EXPECT_EQ(
        commands::build_cmd_sig_coverage_payload(18446744073709551615ULL, 2, 0, true, true),
        R"({"enforce":true,"invalid":2,"pinned":true,"type":"cmd_sig_coverage","unsigned":0,"valid":18446744073709551615})");
}

TEST(Coverage, ReporterWaitsAPeriodAndRepeatsTotalsUntilCancelled) {
    auto made = rt::Runtime::create({.worker_threads = 2, .blocking_threads = 1});
    ASSERT_TRUE(made);
    auto runtime = std::move(*made);
    auto link = std::make_shared<FakeLink>();
    auto counters = std::make_shared<commands::CoverageCounters>();
    counters->unsigned_ = 3;

    // Cancelled before the first period has passed: no report at all.
    rt::CancellationToken early;
    auto quiet =
        rt::spawn(runtime->executor(), commands::run_sig_coverage_reporter(
                                           link, {"t1", "a1", false, false, 10s}, counters, early));
    std::this_thread::sleep_for(50ms);
    early.cancel();
    auto join_quiet = [&quiet]() -> boost::asio::awaitable<bool> {
        const bool done = co_await quiet.join_for(5s);
        co_return done;
    };
    EXPECT_TRUE(runtime->block_on(join_quiet()));
    EXPECT_TRUE(link->published().empty());

    rt::CancellationToken token;
    const auto started = rt::Clock::now();
    auto task = rt::spawn(runtime->executor(),
                          commands::run_sig_coverage_reporter(
                              link, {"t1", "a1", false, false, 100ms}, counters, token));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (link->published().size() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    token.cancel();
    auto join = [&task]() -> boost::asio::awaitable<bool> {
        const bool done = co_await task.join_for(5s);
        co_return done;
    };
    EXPECT_TRUE(runtime->block_on(join()));
    const auto pub = link->published();
    ASSERT_GE(pub.size(), 2U);
    EXPECT_GE(pub[0].at - started, 100ms);  // not at once
    for (const auto& p : pub) {
        EXPECT_EQ(p.subject, "tenant.t1.agent.a1.event.telemetry");
        auto ev =
            rp::codec::decode<rp::AgentEvent>(rp::ByteSpan(p.payload.data(), p.payload.size()));
        ASSERT_TRUE(ev.has_value());
        const auto* t = std::get_if<rp::TelemetryEvent>(&*ev->event);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(
            t->payload_json,
            R"({"enforce":false,"invalid":0,"pinned":false,"type":"cmd_sig_coverage","unsigned":3,"valid":0})");
    }
}

}  // namespace
