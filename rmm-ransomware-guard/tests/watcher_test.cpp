// The watcher loop on a real file tree.
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <rmm_base/rt/runtime.hpp>
#include <rmm_base/rt/select.hpp>
#include <rmm_base/rt/sync.hpp>

#include "rmm_ransomware_guard/watcher.hpp"

namespace {

namespace fs = std::filesystem;
namespace d = rmm_ransomware_guard::detector;
namespace w = rmm_ransomware_guard::watcher;
namespace rt = rmm_base::rt;
using namespace std::chrono_literals;

class RecordingSink : public rmm_ransomware_guard::sink::SignalSink {
  public:
    void emit(d::Signal s) override {
        std::lock_guard lock(mu_);
        got_.push_back(std::move(s));
        cv_.notify_all();
    }
    std::vector<d::Signal> wait_for(std::size_t n, std::chrono::milliseconds limit = 20s) {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, limit, [&] { return got_.size() >= n; });
        return std::exchange(got_, {});
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<d::Signal> got_;
};

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
    return s;
}

TEST(AddWatches, DepthFirstAndLinksNotFollowed) {
    const fs::path dir = fs::temp_directory_path() / ("rw-add-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "a/b");
    fs::create_directories(dir / "c");
    std::ofstream(dir / "file.txt") << "x";
    fs::create_directory_symlink(dir / "c", dir / "link");
    const int fd = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(fd, 0);
    w::WatchTable table;
    w::add_watches_recursive(fd, dir, w::kWatchMask, table);
    w::add_watches_recursive(fd, dir / "missing", w::kWatchMask, table);
    std::vector<fs::path> paths;
    for (const auto& [wd, p] : table) paths.push_back(p);
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<fs::path>{dir, dir / "a", dir / "a/b", dir / "c"}));
    ::close(fd);
    fs::remove_all(dir);
}

// Runs the guard's loop on a runtime of its own until destroyed.
class GuardLoop {
  public:
    explicit GuardLoop(std::shared_ptr<w::RansomwareWatcher> guard) {
        auto runtime = rt::Runtime::create();
        if (!runtime) return;
        runtime_ = std::move(*runtime);
        thread_ = std::thread([this, guard] {
            runtime_->block_on([](std::shared_ptr<w::RansomwareWatcher> g,
                                  rt::CancellationToken tok) -> boost::asio::awaitable<int> {
                auto run = [g]() -> boost::asio::awaitable<void> {
                    auto op = g->run();
                    (void)co_await std::move(op);
                };
                auto branch = run();
                auto cancelled = rt::wait_cancelled(tok);
                (void)co_await rt::first_of(std::move(cancelled), std::move(branch));
                co_return 0;
            }(guard, stop_));
        });
    }
    GuardLoop(const GuardLoop&) = delete;
    GuardLoop& operator=(const GuardLoop&) = delete;
    ~GuardLoop() {
        stop_.cancel();
        if (thread_.joinable()) thread_.join();
    }
    bool started() const { return runtime_ != nullptr; }

  private:
    std::unique_ptr<rt::Runtime> runtime_;
    rt::CancellationToken stop_;
    std::thread thread_;
};

TEST(Loop, JudgesWrittenFilesAndNeverHangsOnFifosOrLinks) {
    const fs::path dir = fs::temp_directory_path() / ("rw-loop-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "root");
    auto sink = std::make_shared<RecordingSink>();
    w::WatcherConfig cfg;
    cfg.extension_threshold = 3;
    auto guard = w::RansomwareWatcher::create({dir / "root"}, sink, cfg);
    GuardLoop loop(guard);
    ASSERT_TRUE(loop.started());
    auto write = [&](const fs::path& p, const std::string& bytes) {
        std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    };
    // Signals flow once the watches exist.
    std::vector<d::Signal> got;
    for (int i = 0; i < 100 && got.empty(); ++i) {
        write(dir / "root/probe.bin", random_bytes(4096, i));
        got = sink->wait_for(1, 100ms);
    }
    ASSERT_FALSE(got.empty());
    // The watch reads its events in order: once a file renamed in after the probes is judged,
    // every probe write has been.
    write(dir / "marker.bin", random_bytes(4096, 7));
    fs::rename(dir / "marker.bin", dir / "root/marker.bin");
    for (bool marked = false; !marked;) {
        got = sink->wait_for(1);
        ASSERT_FALSE(got.empty()) << "the file renamed in was never judged";
        for (const auto& s : got) marked = marked || s.paths.front() == dir / "root/marker.bin";
    }

    // A FIFO (nobody writes it) and a link to a random file: no read hangs, no entropy;
    // their extensions are recorded (bin, fifo, lnk: the third distinct one fires).
    ASSERT_EQ(::mkfifo((dir / "root/pipe.fifo").c_str(), 0600), 0);
    write(dir / "outside.bin", random_bytes(4096, 99));
    fs::create_symlink(dir / "outside.bin", dir / "root/x.lnk");
    got = sink->wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(d::kind_text(got[0].kind), "mass_extension_change");
    EXPECT_EQ(got[0].entropy, 0.0);
    EXPECT_EQ(got[0].paths.front(), dir / "root/x.lnk");
    EXPECT_NE(got[0].detail.find(R"("entropy":null)"), std::string::npos);

    // A new subdirectory is watched; a random file written there is judged.
    fs::create_directory(dir / "root/sub");
    for (int i = 0; i < 100 && got.size() < 1; ++i) got = sink->wait_for(1, 10ms);
    got.clear();
    for (int i = 0; i < 100; ++i) {
        write(dir / "root/sub/doc.bin", random_bytes(4096, 1000 + i));
        got = sink->wait_for(1, 100ms);
        if (!got.empty()) break;
    }
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(d::kind_text(got[0].kind), "high_entropy");
    EXPECT_EQ(got[0].paths.front(), dir / "root/sub/doc.bin");
    EXPECT_GE(got[0].entropy, 7.9);
    // Plain text judged and quiet (a late signal of an earlier doc.bin write may still come).
    write(dir / "root/sub/notes.bin", std::string(4096, 'a'));
    for (const auto& late : sink->wait_for(1000, 500ms))
        EXPECT_EQ(late.paths.front(), dir / "root/sub/doc.bin");
    fs::remove_all(dir);
}

}  // namespace
