#include <rmm_base/log.hpp>
#include <rmm_base/log_budget.hpp>
#include <rmm_base/log_override.hpp>
#include <rmm_base/rt.hpp>
#include <rmm_base/time_source.hpp>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace rlog = rmm_base::log;
using rmm_base::log::Level;

namespace {

constexpr std::string_view kTarget = "veltrane_agent_server::daemon";

// Collects the formatted lines of the pipeline.
struct Lines {
    std::mutex mutex;
    std::vector<std::string> lines;
    std::function<void(std::string_view)> sink() {
        return [this](std::string_view line) {
            std::lock_guard lock(mutex);
            lines.emplace_back(line);
        };
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        return std::exchange(lines, {});
    }
};

class LogTest : public ::testing::Test {
  protected:
    void SetUp() override { rlog::reset_for_tests(); }
    void TearDown() override { rlog::reset_for_tests(); }

    void install(std::optional<std::string> veltrane_log,
                 std::optional<std::string> journal = std::nullopt,
                 std::optional<std::string> no_color = std::string("1")) {
        rlog::Setup setup;
        setup.veltrane_log = std::move(veltrane_log);
        setup.journal_stream = std::move(journal);
        setup.no_color = std::move(no_color);
        setup.sink = lines.sink();
        ASSERT_TRUE(rlog::try_init(std::move(setup)));
    }

    // Which of the five levels reach the output for `target`, as "TDIWE" with '-' for the
    // dropped ones (probe records are written and looked for in the output).
    std::string passing(std::string_view target = kTarget) {
        std::string out;
        const char names[] = "TDIWE";
        for (int l = 0; l < 5; ++l) {
            const auto level = static_cast<Level>(l);
            rlog::log(level, target, "probe", {{"event", "test.probe"}});
            bool seen = false;
            for (const auto& line : lines.take())
                seen = seen || line.find("test.probe") != std::string::npos;
            out += seen ? names[l] : '-';
        }
        return out;
    }

    Lines lines;
};

TEST(LogFilter, DirectiveMatching) {
    struct Case {
        std::string_view spec;
        std::string_view target;
        std::string_view expected;  // "TDIWE" pattern
    };
    const Case cases[] = {
        {"info", "a::b", "--IWE"},
        {"debug", "a::b", "-DIWE"},
        {"TRACE", "x", "TDIWE"},
        {"error", "x", "----E"},
        {"off", "x", "-----"},
        {"", "x", "-----"},
        {"   ", "x", "-----"},
        {"warn,rmm_nats=debug", "rmm_nats::client", "-DIWE"},
        {"warn,rmm_nats=debug", "rmm_commandws::client", "---WE"},
        {"rmm_nats=debug", "rmm_commandws::client", "-----"},
        // The most specific (longest) matching prefix decides, wherever it stands.
        {"rmm_nats::client=error,rmm_nats=trace", "rmm_nats::client::sub", "----E"},
        {"rmm_nats=trace,rmm_nats::client=error", "rmm_nats::other", "TDIWE"},
        {"trace,rmm_nats=off", "rmm_nats::x", "-----"},
        // Repeated directive: the later one wins.
        {"info,debug", "x", "-DIWE"},
        {"a=info,a=error", "a", "----E"},
        {"info,", "x", "--IWE"},
    };
    for (const auto& c : cases) {
        auto f = rlog::Filter::parse(c.spec);
        ASSERT_TRUE(f.has_value()) << c.spec << ": " << f.error();
        std::string got;
        const char names[] = "TDIWE";
        for (int l = 0; l < 5; ++l)
            got += f->allows(static_cast<Level>(l), c.target) ? names[l] : '-';
        EXPECT_EQ(got, c.expected) << "spec '" << c.spec << "' target " << c.target;
    }
}

TEST(LogFilter, StrictParseRefusals) {
    for (std::string_view spec : {"verbose", "info,verbose", "a=", "=info", "a=b", "a=info=debug",
                                  "a b=info", "rmm[span]=info", "info;debug"}) {
        EXPECT_FALSE(rlog::Filter::parse(spec).has_value()) << spec;
    }
}

TEST_F(LogTest, BootFilterFromVariable) {
    struct Case {
        std::optional<std::string> value;
        std::string_view expected;
    };
    const Case cases[] = {
        {std::nullopt, "--IWE"},             // unset: info
        {std::string("debug"), "-DIWE"},     // admits debug
        {std::string(""), "-----"},          // empty: nothing passes
        {std::string("verbose"), "----E"},   // unparsable: only errors
        {std::string("de\xffug"), "--IWE"},  // not UTF-8: info
        {std::string(" debug"), "-DIWE"},    // directives are trimmed
    };
    for (const auto& c : cases) {
        rlog::reset_for_tests();
        install(c.value);
        EXPECT_EQ(passing(), c.expected) << (c.value ? *c.value : "<unset>");
    }
}

TEST_F(LogTest, RecordsBeforeInitAreDropped) {
    rlog::ScopedCapture capture(false);
    rlog::error(kTarget, "early", {{"event", "x.early"}});
    EXPECT_TRUE(capture.records().empty());
    EXPECT_EQ(passing(), "-----");
}

TEST_F(LogTest, JsonLineShape) {
    install(std::string("info"), std::string(""));  // JOURNAL_STREAM present though empty
    rlog::info(kTarget, "hello \"world\"\n",
               {{"event", "daemon.start"},
                {"count", 3u},
                {"delta", -2},
                {"ok", true},
                {"bad", std::string("a\xff")}});
    rlog::warn("rmm_x", "", {{"event", "x.y"}});
    rlog::debug(kTarget, "dropped", {{"event", "x.dropped"}});
    const auto got = lines.take();
    ASSERT_EQ(got.size(), 2u);
    for (const auto& line : got) {
        ASSERT_EQ(line.back(), '\n');
        EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line per record";
    }
    const auto first = nlohmann::ordered_json::parse(got[0]);
    std::vector<std::string> keys;
    for (const auto& [k, v] : first.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "level", "fields", "target"}));
    EXPECT_TRUE(std::regex_match(first["timestamp"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)")));
    EXPECT_EQ(first["level"], "INFO");
    EXPECT_EQ(first["target"], kTarget);
    const auto& fields = first["fields"];
    std::vector<std::string> field_keys;
    for (const auto& [k, v] : fields.items()) field_keys.push_back(k);
    EXPECT_EQ(field_keys,
              (std::vector<std::string>{"message", "event", "count", "delta", "ok", "bad"}));
    EXPECT_EQ(fields["message"], "hello \"world\"\n");
    EXPECT_EQ(fields["event"], "daemon.start");
    EXPECT_TRUE(fields["count"].is_number_unsigned());
    EXPECT_EQ(fields["count"], 3);
    EXPECT_EQ(fields["delta"], -2);
    EXPECT_EQ(fields["ok"], true);
    EXPECT_EQ(fields["bad"], "a\xEF\xBF\xBD");
    const auto second = nlohmann::json::parse(got[1]);
    EXPECT_EQ(second["level"], "WARN");
    EXPECT_FALSE(second["fields"].contains("message"));
    EXPECT_EQ(second["fields"].size(), 1u);
}

TEST_F(LogTest, HumanLineLayout) {
    install(std::string("info"), std::nullopt, std::string("1"));
    rlog::info(kTarget, "started", {{"event", "daemon.start"}, {"path", "/tmp/a b"}, {"n", 7}});
    rlog::error("rmm_x", "", {{"event", "x.y"}});
    const auto got = lines.take();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(
        std::regex_match(got[0], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO )"
                                            R"(veltrane_agent_server::daemon: started )"
                                            R"(event=daemon\.start path="/tmp/a b" n=7\n)")))
        << got[0];
    EXPECT_NE(got[1].find("Z ERROR rmm_x: event=x.y\n"), std::string::npos) << got[1];
    EXPECT_EQ(got[0].find('\x1b'), std::string::npos);
}

TEST_F(LogTest, ColourUnlessNoColorIsNonEmptyOrJson) {
    install(std::string("info"), std::nullopt, std::string(""));  // NO_COLOR empty: colour stays on
    rlog::warn(kTarget, "coloured", {{"event", "x.y"}});
    auto got = lines.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find("\x1b[33m WARN\x1b[0m"), std::string::npos) << got[0];

    rlog::reset_for_tests();
    install(std::string("info"), std::nullopt, std::nullopt);  // unset: colour
    rlog::warn(kTarget, "coloured", {{"event", "x.y"}});
    got = lines.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find('\x1b'), std::string::npos);

    rlog::reset_for_tests();
    install(std::string("info"), std::string("8:1234"), std::nullopt);  // JSON never coloured
    rlog::warn(kTarget, "plain", {{"event", "x.y"}});
    got = lines.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].find('\x1b'), std::string::npos);

    rlog::reset_for_tests();
    install(std::string("info"), std::string(""), std::nullopt);  // empty JOURNAL_STREAM: JSON
    rlog::warn(kTarget, "plain", {{"event", "x.y"}});
    got = lines.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].find('\x1b'), std::string::npos);
    EXPECT_EQ(got[0].front(), '{') << got[0];
}

TEST_F(LogTest, SecondInstallRefusedAndInitIsFatal) {
    install(std::string("info"));
    rlog::Setup again;
    EXPECT_FALSE(rlog::try_init(std::move(again)));
    EXPECT_DEATH(rlog::init(), "failed to set global default subscriber");
}

TEST_F(LogTest, CaptureSeesFilteredOrAllRecords) {
    install(std::string("warn"));
    rlog::ScopedCapture all(true);
    rlog::ScopedCapture passing_only(false);
    rlog::debug(kTarget, "d", {{"event", "x.debug"}, {"n", 1}});
    rlog::warn(kTarget, "w", {{"event", "x.warn"}});
    EXPECT_EQ(all.records().size(), 2u);
    ASSERT_EQ(passing_only.records().size(), 1u);
    EXPECT_EQ(passing_only.records()[0].event(), "x.warn");
    ASSERT_TRUE(all.has_event("x.debug"));
    EXPECT_EQ(all.with_event("x.debug")[0].field("n"), "1");
    EXPECT_EQ(lines.take().size(), 1u);
}

// --- runtime override ---------------------------------------------------------------------

constexpr auto kUnit = std::chrono::milliseconds(10);  // one "second" of TTL in these tests

TEST_F(LogTest, OverrideRejectsUnknownLevelWithoutEffect) {
    install(std::string("info"));
    boost::asio::io_context io;
    rlog::ScopedCapture capture(true);
    auto r = rlog::set_level_with_ttl(io.get_executor(), "  Verbose ", 60, kUnit);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(),
              "invalid level 'verbose' (expected one of [\"trace\", \"debug\", \"info\", \"warn\", "
              "\"error\"])");
    EXPECT_TRUE(capture.records().empty());
    EXPECT_EQ(passing(), "--IWE");
    EXPECT_EQ(io.run(), 0u);  // no task started
}

TEST_F(LogTest, OverrideWithoutPipelineFails) {
    boost::asio::io_context io;
    auto r = rlog::set_level_with_ttl(io.get_executor(), "debug", 60, kUnit);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("not initialised"), std::string::npos);
}

TEST_F(LogTest, OverrideAppliesToAllTargetsThenBootFilterReturns) {
    install(std::string("warn,rmm_nats=trace"));
    boost::asio::io_context io;
    rlog::ScopedCapture capture(true);
    ASSERT_TRUE(rlog::set_level_with_ttl(io.get_executor(), " DEBUG\t", 0, kUnit).has_value());
    EXPECT_EQ(passing(kTarget), "-DIWE");
    EXPECT_EQ(passing("rmm_nats::client"), "-DIWE");  // target directives gone meanwhile
    const auto set = capture.with_event("log_level.set");
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(set[0].level, Level::Info);
    EXPECT_EQ(set[0].message, "log level overridden by operator");
    EXPECT_EQ(set[0].field("level"), "debug");
    EXPECT_EQ(set[0].field("ttl_seconds"), "1");  // 0 counts as 1
    io.run();                                     // the revert task sleeps one unit and ends
    EXPECT_EQ(passing(kTarget), "---WE");
    EXPECT_EQ(passing("rmm_nats::client"), "TDIWE");
    const auto reverted = capture.with_event("log_level.reverted");
    ASSERT_EQ(reverted.size(), 1u);
    EXPECT_EQ(reverted[0].message, "log level auto-reverted to boot default after TTL");
    EXPECT_EQ(reverted[0].field("level"), "warn,rmm_nats=trace");
}

TEST_F(LogTest, OverrideTtlIsClampedToOneDay) {
    install(std::string("info"));
    boost::asio::io_context io;
    rlog::ScopedCapture capture(true);
    ASSERT_TRUE(rlog::set_level_with_ttl(io.get_executor(), "trace", 100000).has_value());
    const auto set = capture.with_event("log_level.set");
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(set[0].field("ttl_seconds"), "86400");
    EXPECT_EQ(passing(), "TDIWE");
    // The revert is a day away: run briefly and see the override still in force.
    io.run_for(std::chrono::milliseconds(20));
    EXPECT_EQ(passing(), "TDIWE");
    EXPECT_FALSE(capture.has_event("log_level.reverted"));
}

TEST_F(LogTest, OnlyTheLatestOverrideReverts) {
    install(std::string("info"));
    boost::asio::io_context io;
    rlog::ScopedCapture capture(true);
    ASSERT_TRUE(rlog::set_level_with_ttl(io.get_executor(), "trace", 40, kUnit).has_value());  // A
    ASSERT_TRUE(rlog::set_level_with_ttl(io.get_executor(), "error", 4, kUnit).has_value());   // B
    EXPECT_EQ(passing(), "----E");
    // Run until B's deadline has passed and the boot filter is back.
    while (!capture.has_event("log_level.reverted") && io.run_one()) {
    }
    EXPECT_EQ(passing(), "--IWE");
    io.run();  // A's task wakes up and ends without effect
    EXPECT_EQ(passing(), "--IWE");
    EXPECT_EQ(capture.with_event("log_level.reverted").size(), 1u);
    EXPECT_EQ(capture.with_event("log_level.set").size(), 2u);
}

TEST_F(LogTest, RevertAfterEmptyBootSpecInstallsInfo) {
    install(std::string(""));
    boost::asio::io_context io;
    ASSERT_TRUE(rlog::set_level_with_ttl(io.get_executor(), "debug", 1, kUnit).has_value());
    EXPECT_EQ(passing(), "-DIWE");
    io.run();
    EXPECT_EQ(passing(), "--IWE");
}

TEST_F(LogTest, RevertAfterUnparsableBootSpecLeavesTheOverride) {
    install(std::string("rmm=loud"));
    EXPECT_EQ(passing(), "----E");
    boost::asio::io_context io;
    rlog::ScopedCapture capture(true);
    ASSERT_TRUE(rlog::set_level_with_ttl(io.get_executor(), "trace", 1, kUnit).has_value());
    EXPECT_EQ(passing(), "TDIWE");
    io.run();  // the revert task wakes, finds the stored text unparsable, and ends
    EXPECT_EQ(passing(), "TDIWE");
    EXPECT_FALSE(capture.has_event("log_level.reverted"));
}

// --- record budget -------------------------------------------------------------------------

// Writes the record of `event` when the budget lets it through.
void offer(rlog::RecordBudget& budget, Level level, std::string_view event, int n = 1) {
    for (int i = 0; i < n; ++i)
        if (budget.admit(level, event)) rlog::log(level, kTarget, "", {{"event", event}});
}

// What the capture holds, in order: the events written, and the left-out counts as
// "told:EVENT=COUNT".
std::vector<std::string> story(const rlog::ScopedCapture& capture) {
    std::vector<std::string> out;
    for (const auto& r : capture.records()) {
        if (r.event() == rlog::kSuppressedEvent)
            out.push_back("told:" + r.field("suppressed_event").value_or("?") + "=" +
                          r.field("count").value_or("?"));
        else
            out.push_back(r.event());
    }
    return out;
}

using Story = std::vector<std::string>;

// A peer's flood gives the first records of a window, then one record telling how many were
// left out, written just before the first record let through in the next window.
TEST_F(LogTest, BudgetLetsAFewRecordsAWindowThroughThenTellsWhatItLeftOut) {
    install(std::string("info"));
    rmm_base::ManualClock clock;
    rlog::ScopedCapture capture(false);
    {
        rlog::RecordBudget budget("peer::reader", {3, std::chrono::seconds(60)}, clock);
        offer(budget, Level::Warn, "peer.bad_frame", 1000);
        EXPECT_EQ(story(capture), Story(3, "peer.bad_frame"));
        clock.advance(std::chrono::seconds(59));
        offer(budget, Level::Warn, "peer.bad_frame", 10);  // the same window
        EXPECT_EQ(capture.records().size(), 3u);

        clock.advance(std::chrono::seconds(1));
        capture.clear();
        offer(budget, Level::Warn, "peer.bad_frame", 5);
        EXPECT_EQ(story(capture), (Story{"told:peer.bad_frame=1007", "peer.bad_frame",
                                         "peer.bad_frame", "peer.bad_frame"}));
        const auto told = capture.with_event("log.suppressed");
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0].level, Level::Warn);
        EXPECT_EQ(told[0].target, "peer::reader");
        EXPECT_EQ(told[0].message, "records left out");

        // Two over the bound in that window; a window within the bound tells nothing.
        clock.advance(std::chrono::minutes(5));
        capture.clear();
        offer(budget, Level::Warn, "peer.bad_frame", 2);
        EXPECT_EQ(story(capture),
                  (Story{"told:peer.bad_frame=2", "peer.bad_frame", "peer.bad_frame"}));
        capture.clear();
        clock.advance(std::chrono::minutes(5));
        offer(budget, Level::Warn, "peer.bad_frame");
        EXPECT_EQ(story(capture), Story{"peer.bad_frame"});
        capture.clear();
    }
    // Gone with nothing left out: nothing more.
    EXPECT_TRUE(capture.records().empty());
    // The lines written are the captured ones.
    EXPECT_FALSE(lines.take().empty());
}

// Each event has its own bound; flush() (a connection's end) tells every event's count once,
// and the windows go on; the budget's end tells the rest.
TEST_F(LogTest, BudgetKeysAreApartAndFlushTellsEachCountOnce) {
    install(std::string("info"));
    rmm_base::ManualClock clock;
    rlog::ScopedCapture capture(false);
    {
        rlog::RecordBudget budget("peer::reader", {2, std::chrono::seconds(60)}, clock);
        offer(budget, Level::Warn, "peer.a", 5);
        offer(budget, Level::Info, "peer.b", 3);
        offer(budget, Level::Info, "peer.c", 2);
        EXPECT_EQ(story(capture),
                  (Story{"peer.a", "peer.a", "peer.b", "peer.b", "peer.c", "peer.c"}));
        capture.clear();
        budget.flush();
        EXPECT_EQ(story(capture), (Story{"told:peer.a=3", "told:peer.b=1"}));
        EXPECT_EQ(capture.with_event("log.suppressed")[0].level, Level::Warn);
        EXPECT_EQ(capture.with_event("log.suppressed")[1].level, Level::Info);
        capture.clear();
        budget.flush();  // nothing new
        EXPECT_TRUE(capture.records().empty());

        // The window did not start again: still nothing passes.
        offer(budget, Level::Info, "peer.a", 4);
        offer(budget, Level::Warn, "peer.a");  // the most severe left out gives the level
        EXPECT_TRUE(capture.records().empty());
    }
    EXPECT_EQ(story(capture), Story{"told:peer.a=5"});
    EXPECT_EQ(capture.records()[0].level, Level::Warn);
}

// A record the filter drops is neither written nor counted, so it is never told either.
TEST_F(LogTest, BudgetCountsOnlyRecordsTheFilterLetsPass) {
    install(std::string("warn"));
    rmm_base::ManualClock clock;
    rlog::ScopedCapture capture(false);
    rlog::RecordBudget budget("peer::reader", {1, std::chrono::seconds(60)}, clock);
    EXPECT_FALSE(budget.admit(Level::Info, "peer.frame"));
    EXPECT_FALSE(budget.admit(Level::Info, "peer.frame"));
    EXPECT_TRUE(budget.admit(Level::Warn, "peer.frame"));
    EXPECT_FALSE(budget.admit(Level::Info, "peer.frame"));
    EXPECT_FALSE(budget.admit(Level::Warn, "peer.frame"));
    budget.flush();
    EXPECT_EQ(story(capture), Story{"told:peer.frame=1"});
}

// flush_ended() tells only the windows that have ended, and those start again with their
// next record; windows still running keep their counts.
TEST_F(LogTest, BudgetFlushEndedTellsOnlyEndedWindows) {
    install(std::string("info"));
    rmm_base::ManualClock clock;
    rlog::ScopedCapture capture(false);
    rlog::RecordBudget budget("peer::reader", {1, std::chrono::seconds(60)}, clock);
    offer(budget, Level::Warn, "peer.a", 4);
    clock.advance(std::chrono::seconds(30));
    offer(budget, Level::Warn, "peer.b", 3);
    capture.clear();
    budget.flush_ended();  // neither window has ended
    EXPECT_TRUE(capture.records().empty());

    clock.advance(std::chrono::seconds(30));
    budget.flush_ended();  // peer.a's has, peer.b's runs until 90 s
    EXPECT_EQ(story(capture), Story{"told:peer.a=3"});
    capture.clear();
    budget.flush_ended();
    EXPECT_TRUE(capture.records().empty());
    offer(budget, Level::Warn, "peer.a", 2);  // a new window: the first passes again
    EXPECT_EQ(story(capture), Story{"peer.a"});

    capture.clear();
    clock.advance(std::chrono::seconds(30));
    budget.flush_ended();
    EXPECT_EQ(story(capture), Story{"told:peer.b=2"});
    capture.clear();
    budget.flush();
    EXPECT_EQ(story(capture), Story{"told:peer.a=1"});
}

// tell_left_out tells a count once its window has passed though no further record of the key
// comes, and the rest when its token is cancelled.
TEST_F(LogTest, BudgetTellLeftOutTellsEndedWindowsThenTheRestAtTheEnd) {
    install(std::string("info"));
    rlog::ScopedCapture capture(false);
    auto runtime = rmm_base::rt::Runtime::create();
    ASSERT_TRUE(runtime);
    auto budget = std::make_shared<rlog::RecordBudget>(
        "peer::reader", rlog::RecordBudget::Limits{1, std::chrono::milliseconds(100)});
    rmm_base::rt::CancellationToken token;
    auto teller = rmm_base::rt::spawn((*runtime)->executor(), rlog::tell_left_out(budget, token));
    offer(*budget, Level::Warn, "peer.a", 5);
    // However the five records fell into windows, each passes or is told, with no further
    // record of the key.
    const auto accounted = [&] {
        std::uint64_t n = capture.with_event("peer.a").size();
        for (const auto& r : capture.with_event(rlog::kSuppressedEvent))
            n += std::stoull(*r.field("count"));
        return n;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (accounted() < 5 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(accounted(), 5u);
    EXPECT_TRUE(capture.has_event(rlog::kSuppressedEvent));

    // Within one long window: told when the token is cancelled.
    budget = std::make_shared<rlog::RecordBudget>(
        "peer::reader", rlog::RecordBudget::Limits{1, std::chrono::hours(1)});
    rmm_base::rt::CancellationToken second;
    auto second_teller =
        rmm_base::rt::spawn((*runtime)->executor(), rlog::tell_left_out(budget, second));
    capture.clear();
    offer(*budget, Level::Warn, "peer.b", 4);
    second.cancel();
    ASSERT_TRUE((*runtime)->block_on(second_teller.join_for(std::chrono::seconds(10))));
    EXPECT_EQ(story(capture), (Story{"peer.b", "told:peer.b=3"}));
    token.cancel();
    ASSERT_TRUE((*runtime)->block_on(teller.join_for(std::chrono::seconds(10))));
}

TEST(LogValue, TextForms) {
    EXPECT_EQ(rlog::Value("abc").to_text(), "abc");
    EXPECT_EQ(rlog::Value(std::uint16_t{443}).to_text(), "443");
    EXPECT_EQ(rlog::Value(-5).to_text(), "-5");
    EXPECT_EQ(rlog::Value(true).to_text(), "true");
    EXPECT_EQ(rlog::Value(0.5).to_text(), "0.5");
    EXPECT_EQ(rlog::Value(std::filesystem::path("/a/b")).to_text(), "/a/b");
    EXPECT_EQ(rlog::level_name_upper(Level::Warn), "WARN");
}

}  // namespace
