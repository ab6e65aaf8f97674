// The journal's JSON lines, the line splitter and the published event.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <rmm_base/log.hpp>
#include <rmm_base/log_budget.hpp>
#include <rmm_base/rt.hpp>
#include <rmm_protocol/agent_event.hpp>
#include <rmm_protocol/codec.hpp>

#include "rmm_journal_tail/journal_tail.hpp"
#include "rmm_journal_tail/lines.hpp"

namespace jt = rmm_journal_tail;
namespace asio = boost::asio;

namespace {

constexpr const char* kNow = "now";  // a timestamp taken from the clock, in whole seconds

struct JsonCase {
    const char* name;
    std::string line;
    bool parsed;
    std::string message, unit, priority;
    std::int64_t seconds = 0;
    std::int32_t nanos = 0;
    const char* time = nullptr;  // kNow: the clock, not the entry
};

TEST(ParseJournalJson, FieldsAndFallbacks) {
    const std::vector<JsonCase> cases = {
        {"byte array, string priority, unit, realtime",
         R"({"MESSAGE":[104,105],"PRIORITY":"3","_SYSTEMD_UNIT":"ssh.service","SYSLOG_IDENTIFIER":"sshd","__REALTIME_TIMESTAMP":"1700000000123456"})",
         true, "hi", "ssh.service", "err", 1700000000, 123456000},
        {"invalid bytes become U+FFFD, odd elements skipped, low 8 bits kept",
         R"({"MESSAGE":[255,104,-1,"x",1.5,360,null],"__REALTIME_TIMESTAMP":"+1000001"})", true,
         "\xEF\xBF\xBDhh", "", "info", 1, 1000},
        {"identifier when the unit is no string",
         R"({"MESSAGE":"m","_SYSTEMD_UNIT":7,"SYSLOG_IDENTIFIER":"cron","PRIORITY":7})", true, "m",
         "cron", "debug", 0, 0, kNow},
        {"priority out of range", R"({"MESSAGE":"m","PRIORITY":9})", true, "m", "", "info", 0, 0,
         kNow},
        {"priority with plus sign", R"({"MESSAGE":"m","PRIORITY":"+2"})", true, "m", "", "crit", 0,
         0, kNow},
        {"negative priority", R"({"MESSAGE":"m","PRIORITY":"-1"})", true, "m", "", "info", 0, 0,
         kNow},
        {"lone sign", R"({"MESSAGE":"m","PRIORITY":"+"})", true, "m", "", "info", 0, 0, kNow},
        {"float priority", R"({"MESSAGE":"m","PRIORITY":3.0})", true, "m", "", "info", 0, 0, kNow},
        {"priority beyond 32 bits", R"({"MESSAGE":"m","PRIORITY":4294967299})", true, "m", "",
         "info", 0, 0, kNow},
        {"zero priority", R"({"MESSAGE":"m","PRIORITY":0})", true, "m", "", "emerg", 0, 0, kNow},
        {"timestamp not digits", R"({"MESSAGE":"m","__REALTIME_TIMESTAMP":"12a"})", true, "m", "",
         "info", 0, 0, kNow},
        {"timestamp as number", R"({"MESSAGE":"m","__REALTIME_TIMESTAMP":5})", true, "m", "",
         "info", 0, 0, kNow},
        {"a repeated member: the last one counts",
         R"({"MESSAGE":[1],"MESSAGE":"last","PRIORITY":{"x":1},"PRIORITY":"1","SYSLOG_IDENTIFIER":"a","SYSLOG_IDENTIFIER":["b"]})",
         true, "last", "", "alert", 0, 0, kNow},
        {"nested values inside the byte array are skipped",
         R"({"MESSAGE":[104,[105],{"a":1},105]})", true, "hi", "", "info", 0, 0, kNow},
        {"no message", R"({"PRIORITY":"3"})", false, "", "", ""},
        {"object message", R"({"MESSAGE":{"a":"b"}})", false, "", "", ""},
        {"trailing garbage", R"({"MESSAGE":"m"} x)", false, "", "", ""},
        {"nesting too deep",
         "{\"MESSAGE\":\"m\",\"X\":" + std::string(200, '[') + std::string(200, ']') + "}", false,
         "", "", ""},
        {"null message", R"({"MESSAGE":null})", false, "", "", ""},
        {"number message", R"({"MESSAGE":3})", false, "", "", ""},
        {"not JSON", "MESSAGE=hello", false, "", "", ""},
        {"not an object", R"(["MESSAGE"])", false, "", "", ""},
    };
    rmm_agent_api::ManualClock clock;
    clock.advance(std::chrono::milliseconds(1500));  // a fraction: stamped in whole seconds
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ev = jt::parse_journal_json(c.line, "f-1", clock);
        ASSERT_EQ(ev.has_value(), c.parsed);
        if (!ev) continue;
        EXPECT_EQ(ev->follow_id, "f-1");
        EXPECT_EQ(ev->message, c.message);
        EXPECT_EQ(ev->unit, c.unit);
        EXPECT_EQ(ev->priority, c.priority);
        ASSERT_TRUE(ev->timestamp);
        if (c.time == kNow) {
            EXPECT_EQ(ev->timestamp->seconds, clock.unix_seconds());
            EXPECT_EQ(ev->timestamp->nanos, 0);
        } else {
            EXPECT_EQ(ev->timestamp->seconds, c.seconds);
            EXPECT_EQ(ev->timestamp->nanos, c.nanos);
        }
    }
}

struct SplitCase {
    const char* name;
    jt::LineSplitter::Overlong mode;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
    std::size_t dropped = 0;
};

TEST(LineSplitter, TerminatorsPiecesAndDrops) {
    using O = jt::LineSplitter::Overlong;
    // Cap 4 throughout.
    const std::vector<SplitCase> cases = {
        {"LF, CRLF, unterminated last line", O::Split, {"ab\ncd\r\nef"}, {"ab", "cd", "ef"}},
        {"empty lines kept", O::Split, {"\n\r\n"}, {"", ""}},
        {"long line in pieces", O::Split, {"abcdefghij\n"}, {"abcd", "efgh", "ij"}},
        {"pieces across chunks", O::Split, {"ab", "cdef", "gh", "\nx\n"}, {"abcd", "efgh", "x"}},
        {"exactly the cap with CRLF: no empty piece", O::Split, {"abcd\r", "\n"}, {"abcd"}},
        {"a CR at the cap that is content", O::Split, {"abcd\rx\n"}, {"abcd", "\rx"}},
        {"unterminated long tail", O::Split, {"abcdef"}, {"abcd", "ef"}},
        {"a piece ends before a character the cap would cut",
         O::Split,
         {"abc\xC3", "\xA9\n"},
         {"abc", "\xC3\xA9"}},
        {"four-byte character",
         O::Split,
         {"a\xF0\x9F\x98\x80"
          "b\n"},
         {"a", "\xF0\x9F\x98\x80", "b"}},
        {"a character that fills the cap",
         O::Split,
         {"ab\xC3\xA9"
          "cd\n"},
         {"ab\xC3\xA9", "cd"}},
        {"stray continuation bytes are cut at the cap",
         O::Split,
         {"\x80\x80\x80\x80\x80\n"},
         {"\x80\x80\x80\x80", "\x80"}},
        {"over the cap dropped, the next kept", O::Drop, {"abcde\nok\n"}, {"ok"}, 1},
        {"exactly the cap kept", O::Drop, {"abcd\r\nabcd\n"}, {"abcd", "abcd"}},
        {"dropped across chunks", O::Drop, {"ab", "cdef", "g\nhi\n"}, {"hi"}, 1},
        {"unterminated over-long last line", O::Drop, {"ok\nabcdefgh"}, {"ok"}, 1},
        {"unterminated last line ending in CR over the cap", O::Drop, {"ab", "cd\r"}, {}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        jt::LineSplitter s(4, c.mode);
        std::vector<std::string> out;
        std::size_t dropped = 0;
        for (const auto& chunk : c.chunks) s.feed(chunk, out, dropped);
        s.finish(out, dropped);
        EXPECT_EQ(out, c.lines);
        EXPECT_EQ(dropped, c.dropped);
    }
}

class RecordingPublisher final : public rmm_agent_api::EventPublisher {
  public:
    asio::awaitable<tl::expected<void, rmm_agent_api::PublishError>> publish(
        std::string subject, rmm_agent_api::Bytes payload) override {
        std::lock_guard lk(mu);
        sent.emplace_back(std::move(subject), std::move(payload));
        co_return tl::expected<void, rmm_agent_api::PublishError>{};
    }
    std::int64_t max_payload() const override { return 1 << 20; }
    std::mutex mu;
    std::vector<std::pair<std::string, rmm_agent_api::Bytes>> sent;
};

void publish(RecordingPublisher& pub, std::string line, bool journal_json) {
    auto rt = rmm_base::rt::Runtime::create();
    ASSERT_TRUE(rt);
    const auto link = rmm_agent_api::LinkPublisher::borrowing(pub, {"t", "a"});
    rmm_base::log::RecordBudget records("rmm_journal_tail");
    auto op =
        jt::publish_tail_line(*link, "f", std::move(line), "System log", journal_json, records);
    (*rt)->block_on(std::move(op));
}

TEST(PublishTailLine, PlainLineIsDecodedLossilyUnderItsLabel) {
    RecordingPublisher pub;
    const auto before = std::chrono::system_clock::now();
    publish(pub, "disk \xff full", false);
    ASSERT_EQ(pub.sent.size(), 1u);
    EXPECT_EQ(pub.sent[0].first, "tenant.t.agent.a.event.journal_line.f");
    auto env = rmm_protocol::codec::decode<rmm_protocol::AgentEvent>(pub.sent[0].second);
    ASSERT_TRUE(env);
    EXPECT_EQ(env->tenant_id, "t");
    EXPECT_EQ(env->agent_id, "a");
    EXPECT_EQ(env->schema_version, 1u);
    EXPECT_EQ(env->event_id.size(), 36u);
    EXPECT_EQ(env->event_id[14], '4');
    ASSERT_TRUE(env->timestamp);
    EXPECT_EQ(env->timestamp->nanos, 0);
    const auto& ev = std::get<rmm_protocol::JournalLineEvent>(*env->event);
    EXPECT_EQ(ev.follow_id, "f");
    EXPECT_EQ(ev.message, "disk \xEF\xBF\xBD full");
    EXPECT_EQ(ev.unit, "System log");
    EXPECT_EQ(ev.priority, "");
    ASSERT_TRUE(ev.timestamp);
    // Microseconds: the nanoseconds are a multiple of 1000.
    EXPECT_EQ(ev.timestamp->nanos % 1000, 0);
    EXPECT_GE(ev.timestamp->seconds,
              std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count());
}

TEST(PublishTailLine, JournalLineWithoutMessagePublishesNothing) {
    RecordingPublisher pub;
    publish(pub, R"({"PRIORITY":"3"})", true);
    publish(pub, "not json", true);
    EXPECT_TRUE(pub.sent.empty());
    publish(pub, "{\"MESSAGE\":\"bad \xff\",\"PRIORITY\":\"4\"}", true);
    ASSERT_EQ(pub.sent.size(), 1u);
    auto env = rmm_protocol::codec::decode<rmm_protocol::AgentEvent>(pub.sent[0].second);
    ASSERT_TRUE(env);
    const auto& ev = std::get<rmm_protocol::JournalLineEvent>(*env->event);
    EXPECT_EQ(ev.message, "bad \xEF\xBF\xBD");
    EXPECT_EQ(ev.priority, "warning");
    EXPECT_EQ(ev.unit, "");  // the label is for plain lines only
}

}  // namespace

namespace {

class RefusingPublisher final : public rmm_agent_api::EventPublisher {
  public:
    asio::awaitable<tl::expected<void, rmm_agent_api::PublishError>> publish(
        std::string, rmm_agent_api::Bytes) override {
        co_return tl::unexpected(rmm_agent_api::PublishError{"connection closed"});
    }
    std::int64_t max_payload() const override { return 1 << 20; }
};

TEST(PublishTailLine, FailedPublishIsLoggedAndTheLineLost) {
    rmm_base::log::ScopedCapture logs;
    auto rt = rmm_base::rt::Runtime::create();
    ASSERT_TRUE(rt);
    RefusingPublisher pub;
    const auto link = rmm_agent_api::LinkPublisher::borrowing(pub, {"t", "a"});
    rmm_base::log::RecordBudget records("rmm_journal_tail");
    auto op = jt::publish_tail_line(*link, "f", "line", "", false, records);
    (*rt)->block_on(std::move(op));
    auto err = logs.with_event("journal_tail.publish_err");
    ASSERT_EQ(err.size(), 1u);
    EXPECT_EQ(err[0].field("error"), "connection closed");
    EXPECT_EQ(err[0].field("follow_id"), "f");
    EXPECT_EQ(err[0].level, rmm_base::log::Level::Warn);
}

}  // namespace
