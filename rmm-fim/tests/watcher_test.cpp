// The watcher on a real file tree: start-up drift, the inotify loop, the event cap and the
// rescan after a queue overflow.
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include <rmm_base/rt/runtime.hpp>
#include <rmm_base/rt/select.hpp>
#include <rmm_base/rt/sync.hpp>

#include "rmm_fim/baseline.hpp"
#include "rmm_fim/watcher.hpp"

namespace {

namespace fs = std::filesystem;
namespace w = rmm_fim::watcher;
namespace rt = rmm_base::rt;
using rmm_fim::sink::FimChangeKind;
using rmm_fim::sink::FimEvent;
using namespace std::chrono_literals;

class RecordingSink : public rmm_fim::sink::FimEventSink {
  public:
    void emit(FimEvent e) override {
        std::lock_guard lock(mu_);
        events_.push_back(std::move(e));
        cv_.notify_all();
    }
    std::vector<FimEvent> take() {
        std::lock_guard lock(mu_);
        return std::exchange(events_, {});
    }
    // Waits until `n` events have arrived; all of them (taken).
    std::vector<FimEvent> wait_for(std::size_t n, std::chrono::milliseconds limit = 20s) {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, limit, [&] { return events_.size() >= n; });
        return std::exchange(events_, {});
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<FimEvent> events_;
};

std::string text(FimChangeKind k) {
    return std::string(rmm_fim::sink::kind_text(k));
}

class Watched : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("fim-watch-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "root");
        baseline_ = dir_ / "root/fim-baseline.json";  // inside the root on purpose
    }
    void TearDown() override { fs::remove_all(dir_); }
    void write(const std::string& rel, const std::string& s) {
        fs::create_directories((dir_ / "root" / rel).parent_path());
        std::ofstream(dir_ / "root" / rel, std::ios::binary | std::ios::trunc) << s;
    }
    fs::path at(const std::string& rel) const { return dir_ / "root" / rel; }
    std::shared_ptr<w::FimWatcher> watcher(std::shared_ptr<RecordingSink> sink,
                                           w::FimWatcher::NowFn now = {}) {
        return w::FimWatcher::create(
            {.paths = {dir_ / "root"}, .baseline_path = baseline_, .max_events_per_sec = 100},
            std::move(sink), std::move(now));
    }
    fs::path dir_;
    fs::path baseline_;
};

TEST_F(Watched, FirstStartIsSilentLaterStartsReportDrift) {
    write("a", "one");
    write("sub/b", "two");
    write("c", "three");
    auto sink = std::make_shared<RecordingSink>();
    watcher(sink)->bootstrap();
    EXPECT_TRUE(sink->take().empty());
    auto map = rmm_fim::baseline::load_baseline(baseline_);
    EXPECT_EQ(map.size(), 3u);  // its own file is not in it
    const std::string a_digest = map.at(at("a").string());

    // While nobody watched: a changed, c removed, d created.
    write("a", "ONE");
    fs::remove(at("c"));
    write("d", "new");
    for (int start = 0; start < 2; ++start) {  // reported again until re-baselined
        watcher(sink)->bootstrap();
        auto events = sink->take();
        ASSERT_EQ(events.size(), 2u);
        std::sort(events.begin(), events.end(),
                  [](const FimEvent& x, const FimEvent& y) { return x.path < y.path; });
        EXPECT_EQ(text(events[0].kind), "modified");
        EXPECT_EQ(events[0].path, at("a"));
        EXPECT_EQ(events[0].old_hash, a_digest);
        EXPECT_EQ(events[0].size, 3u);
        EXPECT_EQ(text(events[1].kind), "deleted");
        EXPECT_EQ(events[1].path, at("c"));
        EXPECT_EQ(events[1].new_hash, std::nullopt);
    }
    EXPECT_TRUE(rmm_fim::baseline::load_baseline(baseline_).contains(at("d").string()));
}

TEST_F(Watched, TheLoopReportsEachStateOnceAndIgnoresLinksAndFifos) {
    write("kept", "v1");
    auto sink = std::make_shared<RecordingSink>();
    auto fim = watcher(sink);
    auto runtime = rt::Runtime::create();
    ASSERT_TRUE(runtime.has_value());
    rt::CancellationToken stop;
    std::thread loop([&] {
        (*runtime)->block_on([](std::shared_ptr<w::FimWatcher> f,
                                rt::CancellationToken tok) -> boost::asio::awaitable<int> {
            auto run = [f]() -> boost::asio::awaitable<void> {
                auto op = f->run();
                (void)co_await std::move(op);
            };
            auto branch = run();
            auto cancelled = rt::wait_cancelled(tok);
            (void)co_await rt::first_of(std::move(cancelled), std::move(branch));
            co_return 0;
        }(fim, stop));
    });
    struct Stop {
        rt::CancellationToken& tok;
        std::thread& t;
        ~Stop() {
            tok.cancel();
            t.join();
        }
    } stopper{stop, loop};
    // Content arrives whole: written beside the tree, then renamed into it.
    fs::create_directories(dir_ / "staging");
    auto replace = [&](const std::string& rel, const std::string& content) {
        std::ofstream(dir_ / "staging/f", std::ios::binary | std::ios::trunc) << content;
        fs::rename(dir_ / "staging/f", at(rel));
    };
    // The watch reads its events in order: once a file renamed in is reported, everything
    // before it has been handled. What was reported before that file is returned.
    auto handled_up_to = [&](const std::string& marker) {
        replace(marker, marker);
        std::vector<FimEvent> before;
        for (;;) {
            auto got = sink->wait_for(1);
            if (got.empty()) {
                ADD_FAILURE() << marker << " never reported";
                return before;
            }
            for (auto& e : got) {
                if (e.path == at(marker)) return before;
                before.push_back(std::move(e));
            }
        }
    };
    // Events flow once the start-up is done and the watches exist.
    for (int i = 0; i < 200; ++i) {
        replace("probe", std::to_string(i));
        if (!sink->wait_for(1, 100ms).empty()) break;
    }
    (void)handled_up_to("probes-seen");

    replace("kept", "v2");
    auto got = sink->wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(text(got[0].kind), "modified");
    EXPECT_EQ(got[0].path, at("kept"));
    // The same state again, then the baseline's, then a new one: one more report.
    replace("kept", "v2");
    replace("kept", "v1");
    replace("kept", "v3");
    got = sink->wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].new_hash, rmm_fim::baseline::compute_sha256(at("kept")).value());

    fs::create_symlink(at("kept"), at("link"));
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
    fs::create_directories(at("newdir"));
    EXPECT_TRUE(handled_up_to("newdir-seen").empty());
    replace("newdir/inner", "x");  // the new directory has its own watch
    got = sink->wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].path, at("newdir/inner"));
    EXPECT_EQ(text(got[0].kind), "created");

    fs::remove(at("kept"));
    got = sink->wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(text(got[0].kind), "deleted");
    EXPECT_EQ(got[0].path, at("kept"));
    EXPECT_EQ(got[0].size, 0u);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(sink->take().empty());  // nothing about the link, the FIFO or its own file
}

TEST_F(Watched, EventCapPerSlidingSecond) {
    auto sink = std::make_shared<RecordingSink>();
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    auto fim = watcher(sink, [&] { return now; });
    fim->bootstrap();
    w::WatchTable table{{1, dir_ / "root"}};
    for (int i = 0; i < 150; ++i) {
        write("f" + std::to_string(i), "x");
        fim->on_inotify_event(-1, table, 1, IN_CLOSE_WRITE, "f" + std::to_string(i));
    }
    EXPECT_EQ(sink->take().size(), 100u);
    now += 1001ms;
    fim->on_inotify_event(-1, table, 1, IN_CLOSE_WRITE, "f120");
    EXPECT_EQ(sink->take().size(), 1u);
}

TEST_F(Watched, OverflowRescanReportsWhatWasLost) {
    write("a", "1");
    write("b", "2");
    auto sink = std::make_shared<RecordingSink>();
    auto fim = watcher(sink);
    fim->bootstrap();
    write("a", "changed");
    fs::remove(at("b"));
    write("sub/new", "3");
    w::WatchTable table;
    fim->on_inotify_event(-1, table, -1, IN_Q_OVERFLOW, "");
    auto events = sink->take();
    std::sort(events.begin(), events.end(),
              [](const FimEvent& x, const FimEvent& y) { return x.path < y.path; });
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(text(events[0].kind), "modified");
    EXPECT_EQ(text(events[1].kind), "deleted");
    EXPECT_EQ(text(events[2].kind), "created");
    EXPECT_EQ(events[2].path, at("sub/new"));
    EXPECT_TRUE(rmm_fim::baseline::load_baseline(baseline_).contains(at("sub/new").string()));
    // A second overflow reports nothing new.
    fim->on_inotify_event(-1, table, -1, IN_Q_OVERFLOW, "");
    EXPECT_TRUE(sink->take().empty());
}

}  // namespace
