// The detector, the extension tracker and the guard state with an injected clock.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "rmm_ransomware_guard/detector.hpp"
#include "rmm_ransomware_guard/watcher.hpp"

namespace {

namespace fs = std::filesystem;
namespace d = rmm_ransomware_guard::detector;
namespace w = rmm_ransomware_guard::watcher;
using rmm_ransomware_guard::extension_tracker::ExtensionTracker;
using rmm_ransomware_guard::extension_tracker::MassExtensionChange;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string uniform_head(std::size_t per_value) {
    std::string s;
    for (std::size_t r = 0; r < per_value; ++r)
        for (int v = 0; v < 256; ++v) s.push_back(static_cast<char>(v));
    return s;
}

std::string random_bytes(std::size_t n, unsigned seed = 7) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
    return s;
}

TEST(Entropy, Edges) {
    EXPECT_EQ(d::head_entropy(""), std::nullopt);
    EXPECT_DOUBLE_EQ(*d::head_entropy("aaaa"), 0.0);
    EXPECT_DOUBLE_EQ(*d::head_entropy("ab"), 1.0);
    EXPECT_DOUBLE_EQ(*d::head_entropy(uniform_head(16)), 8.0);
    // 200 distinct-ish bytes can never reach the threshold: log2(200) < 7.9.
    EXPECT_LT(*d::head_entropy(random_bytes(200)), 7.9);
    EXPECT_LT(*d::head_entropy(uniform_head(1).substr(0, 238)), 7.9);
}

TEST(Detector, DecisionTableAndDetail) {
    const d::Detector det(7.9, 7.97);
    struct Case {
        std::optional<double> entropy;
        bool mass;
        std::optional<std::string> kind;
        std::string severity;
    };
    const std::vector<Case> cases = {
        {8.0, false, "high_entropy", "high"},
        {7.97, false, "high_entropy", "high"},
        {7.9, false, "high_entropy", "medium"},
        {7.89, false, std::nullopt, ""},
        {std::nullopt, false, std::nullopt, ""},
        {8.0, true, "combined", "critical"},
        {7.5, true, "mass_extension_change", "high"},
        {std::nullopt, true, "mass_extension_change", "high"},
    };
    for (const auto& c : cases) {
        d::FileMeta meta{"/srv/a.locked", c.entropy, std::nullopt};
        if (c.mass) meta.mass_change = MassExtensionChange{{"/srv/a.locked", "/srv/b.x"}, 5, 7};
        const auto s = det.evaluate(meta);
        SCOPED_TRACE(c.entropy ? std::to_string(*c.entropy) : "none");
        ASSERT_EQ(s.has_value(), c.kind.has_value());
        if (!s) continue;
        EXPECT_EQ(d::kind_text(s->kind), *c.kind);
        EXPECT_EQ(d::severity_text(s->severity), c.severity);
        EXPECT_EQ(s->entropy, c.entropy.value_or(0.0));
        EXPECT_EQ(s->event_count, c.mass ? 7u : 1u);
        EXPECT_EQ(s->paths.front(), fs::path("/srv/a.locked"));
        EXPECT_EQ(s->paths.size(), c.mass ? 2u : 1u);  // the event's own path once
    }
    auto s = det.evaluate({"/srv/x", 7.95, std::nullopt});
    EXPECT_EQ(s->detail,
              R"({"critical_entropy_threshold":7.97,"entropy":7.95,"entropy_threshold":7.9,)"
              R"("mass_change_extensions":null,"mass_change_total_events":null})");
    s = det.evaluate({"/srv/x", std::nullopt, MassExtensionChange{{"/srv/x"}, 5, 6}});
    EXPECT_EQ(s->detail,
              R"({"critical_entropy_threshold":7.97,"entropy":null,"entropy_threshold":7.9,)"
              R"("mass_change_extensions":5,"mass_change_total_events":6})");
    s = det.evaluate({"/srv/x", 8.0, std::nullopt});
    EXPECT_NE(s->detail.find(R"("entropy":8.0,)"), std::string::npos);
    EXPECT_EQ(d::json_double(0.0), "0.0");
    EXPECT_EQ(d::json_double(0.00001), "0.00001");
}

TEST(Detector, CombinedListsTheFileFirstThenNineOthersOnce) {
    const d::Detector det(7.9, 7.97);
    MassExtensionChange change;
    change.paths = {"/t/0.a", "/t/0.a"};
    for (int i = 1; i < 12; ++i) change.paths.push_back("/t/" + std::to_string(i) + ".b");
    change.distinct_extensions = 5;
    change.total_events = 5000000000ULL;
    const auto s = det.evaluate({"/t/0.a", 8.0, change});
    ASSERT_TRUE(s);
    ASSERT_EQ(s->paths.size(), 9u);  // the first 10 of the sample, the duplicate dropped
    EXPECT_EQ(s->paths[0], fs::path("/t/0.a"));
    EXPECT_EQ(s->paths[8], fs::path("/t/8.b"));
    EXPECT_EQ(s->event_count, 4294967295u);
}

TEST(ExtensionTracker, FiveExtensionsWithinTheWindowFireOnce) {
    ExtensionTracker t(30s, 5);
    const Clock::time_point t0{std::chrono::hours(1)};
    EXPECT_FALSE(t.record_at("/s/a.x1", t0));
    EXPECT_FALSE(t.record_at("/s/b.x2", t0 + 5s));
    EXPECT_FALSE(t.record_at("/s/c.x3", t0 + 10s));
    EXPECT_FALSE(t.record_at("/s/d.x4", t0 + 20s));
    const auto fired = t.record_at("/s/e.x5", t0 + 30s);  // a.x1 sits exactly at the cutoff
    ASSERT_TRUE(fired);
    EXPECT_EQ(fired->distinct_extensions, 5u);
    EXPECT_EQ(fired->total_events, 5u);
    EXPECT_EQ(fired->paths,
              (std::vector<fs::path>{"/s/e.x5", "/s/d.x4", "/s/c.x3", "/s/b.x2", "/s/a.x1"}));
    EXPECT_FALSE(t.record_at("/s/f.x6", t0 + 30s));  // latched
    // Later the old records age out: four distinct ones re-open the latch, then five fire.
    EXPECT_FALSE(t.record_at("/s/g.x6", t0 + 55s));  // window [25,55]: x5 x6 x6 -> below
    EXPECT_FALSE(t.record_at("/s/h.x7", t0 + 56s));
    EXPECT_FALSE(t.record_at("/s/i.x8", t0 + 57s));
    EXPECT_TRUE(t.record_at("/s/j.x9", t0 + 58s));
}

TEST(ExtensionTracker, NamesWithoutExtensionAndCase) {
    ExtensionTracker t(30s, 2);
    const Clock::time_point t0{std::chrono::hours(1)};
    EXPECT_FALSE(t.record_at("/s/Report.DOCX", t0));
    EXPECT_FALSE(t.record_at("/s/report.docx", t0));  // the same extension
    for (const char* p : {"/s/README", "/s/.profile", "/s/notes."})
        EXPECT_FALSE(t.record_at(p, t0)) << p;
    const auto fired = t.record_at("/s/archive.tar.gz", t0);
    ASSERT_TRUE(fired);
    EXPECT_EQ(fired->total_events, 3u);  // no records for the names without one

    // Lowercased with the Unicode mapping: these pairs are one extension each.
    ExtensionTracker uni(30s, 4);
    for (const char* p : {"/s/a.D\xC3\x96"
                          "CX",
                          "/s/b.d\xC3\xB6"
                          "cx",
                          "/s/c.\xCE\xA3\xCE\x91\xCE\xA3", "/s/d.\xCF\x83\xCE\xB1\xCF\x82",
                          "/s/e.\xC4\xB0X", "/s/f.i\xCC\x87x"})
        EXPECT_FALSE(uni.record_at(p, t0)) << p;
    const auto three = uni.record_at("/s/g.bin", t0);
    ASSERT_TRUE(three);
    EXPECT_EQ(three->distinct_extensions, 4u);
    EXPECT_EQ(three->total_events, 7u);

    ExtensionTracker one(30s, 1);
    EXPECT_TRUE(one.record_at("/s/a.b", t0));
    EXPECT_FALSE(one.record_at("/s/c.d", t0 + 100s));  // never below 1 again
}

// ---- the guard state, with files on a temporary tree and an injected clock ----

class Recording : public rmm_ransomware_guard::sink::SignalSink {
  public:
    void emit(d::Signal s) override {
        std::lock_guard lock(mu);
        got.push_back(std::move(s));
    }
    std::vector<d::Signal> take() {
        std::lock_guard lock(mu);
        return std::exchange(got, {});
    }
    std::mutex mu;
    std::vector<d::Signal> got;
};

class Guard : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("rw-guard-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        std::ofstream(dir_ / "enc.bin", std::ios::binary) << uniform_head(16);
        std::ofstream(dir_ / "plain.txt") << "hello hello hello";
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::shared_ptr<w::RansomwareWatcher> make(w::WatcherConfig cfg = {}) {
        return w::RansomwareWatcher::create({dir_}, sink_, std::move(cfg), 7.9, 7.97,
                                            [this] { return now_; });
    }
    fs::path dir_;
    std::shared_ptr<Recording> sink_ = std::make_shared<Recording>();
    Clock::time_point now_{std::chrono::hours(10)};
};

TEST_F(Guard, TheFiftyFirstSignalDisablesDropsEventsUntilTheCooldownThenReArms) {
    auto g = make();
    // 50 signals within the minute (one a second): each passes.
    for (int i = 0; i < 50; ++i) {
        g->handle_file_event(dir_ / "enc.bin");
        now_ += 1s;
    }
    ASSERT_EQ(sink_->take().size(), 50u);
    now_ -= 1s;  // the 51st within 60 s of the first
    g->handle_file_event(dir_ / "enc.bin");
    auto got = sink_->take();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(d::kind_text(got[0].kind), "guard_disabled");
    EXPECT_EQ(got[0].detail, R"({"reason":"signal_burst","threshold_per_min":50})");
    EXPECT_TRUE(got[0].paths.empty());
    EXPECT_EQ(got[0].event_count, 0u);
    EXPECT_EQ(d::kind_text(got[1].kind), "high_entropy");
    EXPECT_TRUE(g->disabled());
    const auto disabled_at = now_;

    // While disabled every event is dropped: no signal, no summary, at any minute.
    for (int minute = 0; minute < 5; ++minute) {
        now_ = disabled_at + std::chrono::minutes(minute) + 10s;
        g->handle_file_event(dir_ / "enc.bin");
        g->handle_file_event(dir_ / "plain.txt");
    }
    EXPECT_TRUE(sink_->take().empty());
    // Dropped before the rate limit and the tracker: 150 events with four new extensions
    // just before the cooldown ends take no slot of the second and record nothing.
    now_ = disabled_at + 299s + 500ms;
    for (int i = 0; i < 150; ++i)
        g->handle_file_event(dir_ / ("f" + std::to_string(i) + ".x" + std::to_string(i % 4)));
    EXPECT_TRUE(sink_->take().empty());
    EXPECT_TRUE(g->disabled());
    // The first event after the cooldown re-arms the guard and is judged itself, within the
    // same second (so not rate limited) and without a mass change of five extensions.
    now_ = disabled_at + 300s;
    g->handle_file_event(dir_ / "enc.bin");
    got = sink_->take();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(d::kind_text(got[0].kind), "guard_rearmed");
    EXPECT_EQ(d::severity_text(got[0].severity), "low");
    EXPECT_EQ(got[0].detail, R"({"reason":"cooldown_elapsed"})");
    EXPECT_EQ(d::kind_text(got[1].kind), "high_entropy");
    EXPECT_EQ(got[1].event_count, 1u);
    EXPECT_FALSE(g->disabled());
}

TEST_F(Guard, RateLimitDropsBeforeAnyRecord) {
    w::WatcherConfig cfg;
    cfg.extension_threshold = 2;
    auto g = make(cfg);
    for (int i = 0; i < 150; ++i) g->handle_file_event(dir_ / ("f" + std::to_string(i) + ".a"));
    // The 101st event would have been the second extension; it never reached the tracker.
    g->handle_file_event(dir_ / "x.b");
    EXPECT_TRUE(sink_->take().empty());
    now_ += 1001ms;
    g->handle_file_event(dir_ / "y.b");
    const auto got = sink_->take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(d::kind_text(got[0].kind), "mass_extension_change");
    EXPECT_EQ(got[0].event_count, 101u);
}

TEST_F(Guard, Whitelist) {
    w::WatcherConfig cfg;
    cfg.whitelist_paths.emplace_back("/srv/cache");
    cfg.whitelist_paths.emplace_back("relative/dir");
    cfg.whitelist_extensions = {"log", ".tmp", "gz"};
    auto g = make(cfg);
    const std::vector<std::pair<std::string, bool>> cases = {
        {"/var/log/veltrane", true},
        {"/var/log/veltrane/x.bin", true},
        {"/var/log/veltrane2/x.bin", false},
        {"/var/opt/veltrane/a/b", true},
        {"/srv/cache/x.bin", true},
        {"/srv/cache2/x.bin", false},
        {"/srv/relative/dir/x.bin", false},
        {"/srv/a.LOG", true},
        {"/srv/b.log", true},
        {"/srv/c.tmp", false},
        {"/srv/archive.tar.gz", true},
        {"/srv/archive.gz.tar", false},
        {"/srv/.log", false},
        {"/srv/x.l\xC3\xB6g", false},
    };
    for (const auto& [p, want] : cases) EXPECT_EQ(g->is_whitelisted(p), want) << p;
    w::WatcherConfig all;
    all.whitelist_paths.emplace_back("");
    EXPECT_TRUE(make(all)->is_whitelisted("/anything/at/all"));
}

}  // namespace
