// The cache's services on real queue files in temporary directories: where the queue
// service insists on owning the file, what a failed start reports, and the order in which
// the flusher service stops its two tasks.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <rmm_base/log.hpp>
#include <rmm_base/rt.hpp>

#include "rmm_telemetry_cache/services.hpp"

namespace fs = std::filesystem;
namespace rt = rmm_base::rt;
using namespace rmm_telemetry_cache;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

class ServicesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "cache-services-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        auto r = rt::Runtime::create(rt::RuntimeOptions{2, 2});
        ASSERT_TRUE(r.has_value());
        runtime_ = std::move(*r);
    }
    void TearDown() override {
        runtime_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // A directory of the given mode under the test's directory.
    fs::path make_dir(const std::string& name, mode_t mode) {
        const fs::path d = dir_ / name;
        fs::create_directories(d);
        EXPECT_EQ(::chmod(d.c_str(), mode), 0);
        return d;
    }

    struct Started {
        tl::expected<void, std::string> result;
        std::vector<QueueStartError> reported;
        std::optional<Queue> queue;
    };
    Started start_queue_service(const fs::path& cache_path) {
        Started out;
        TelemetryQueueService service(
            QueueServiceConfig{.cache_path = cache_path}, out.queue,
            [&out](const QueueStartError& e) { out.reported.push_back(e); });
        out.result = runtime_->block_on(service.start());
        return out;
    }

    fs::path dir_;
    std::unique_ptr<rt::Runtime> runtime_;
};

TEST_F(ServicesTest, QueueFileMustBeOwnFileOnlyInAWorldWritableDirectory) {
    if (::geteuid() != 0) GTEST_SKIP() << "handing a file to another user needs root";
    struct Case {
        std::string name;
        mode_t dir_mode;
        bool foreign_file;
        bool opens;
    };
    const std::vector<Case> cases = {
        {"shared-sticky", 01777, true, false},
        {"shared", 0777, true, false},
        {"shared-own-file", 01777, false, true},
        {"private", 0755, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = make_dir(c.name, c.dir_mode) / "telemetry.db";
        {
            auto q = Queue::open(path);
            ASSERT_TRUE(q.has_value());
            ASSERT_TRUE(q->enqueue("alerts", std::string_view("x")).has_value());
        }
        if (c.foreign_file) {
            ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        }

        rmm_base::log::ScopedCapture cap;
        Started s = start_queue_service(path);
        EXPECT_EQ(s.result.has_value(), c.opens);
        EXPECT_EQ(s.queue.has_value(), c.opens);
        if (c.opens) {
            EXPECT_TRUE(s.reported.empty());
            const auto open = cap.with_event("daemon.queue_open");
            ASSERT_EQ(open.size(), 1u);
            EXPECT_EQ(open[0].target, "veltrane_agent_server::cli::daemon");
            EXPECT_EQ(open[0].field("path"), path.string());
            EXPECT_EQ(open[0].field("depth"), "1");
        } else {
            ASSERT_EQ(s.reported.size(), 1u);
            EXPECT_EQ(s.reported[0].context, "open queue at " + path.string());
            EXPECT_NE(s.reported[0].cause.find("owned by uid 65534"), std::string::npos)
                << s.reported[0].cause;
            EXPECT_FALSE(cap.has_event("daemon.queue_open"));
        }
    }
}

TEST_F(ServicesTest, FailedStartReportsTheStepAndItsCause) {
    std::ofstream(dir_ / "plain-file").put('x');
    fs::create_directories(dir_ / "a-directory.db");
    struct Case {
        std::string name;
        fs::path cache_path;
        std::string context;
        std::string cause;  // empty: any text from the queue
    };
    const std::vector<Case> cases = {
        {"directory under a file", dir_ / "plain-file" / "cache" / "telemetry.db",
         "create cache dir " + (dir_ / "plain-file" / "cache").string(),
         "Not a directory (os error 20)"},
        {"path is a directory", dir_ / "a-directory.db",
         "open queue at " + (dir_ / "a-directory.db").string(), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Started s = start_queue_service(c.cache_path);
        ASSERT_FALSE(s.result.has_value());
        ASSERT_EQ(s.reported.size(), 1u);
        EXPECT_EQ(s.reported[0].context, c.context);
        if (!c.cause.empty()) {
            EXPECT_EQ(s.reported[0].cause, c.cause);
        }
        EXPECT_FALSE(s.reported[0].cause.empty());
        EXPECT_EQ(s.result.error(), s.reported[0].context + ": " + s.reported[0].cause);
        EXPECT_FALSE(s.queue.has_value());
    }
}

TEST_F(ServicesTest, LinksAreFollowedExceptInAWorldWritableDirectory) {
    // The state directory on another disk, reached through a link, and a queue file that is
    // itself a link: both are followed.
    const fs::path disk = make_dir("disk2", 0755);
    fs::create_directory_symlink(disk, dir_ / "state");
    const fs::path private_dir = make_dir("private", 0755);
    fs::create_symlink(disk / "queue-target.db", private_dir / "link.db");
    // In a directory anyone can write to, a link in place of the queue file is refused.
    const fs::path shared = make_dir("shared", 01777);
    fs::create_symlink(disk / "planted-target.db", shared / "telemetry.db");
    struct Case {
        std::string name;
        fs::path cache_path;
        fs::path lands_in;  // empty: refused
    };
    const std::vector<Case> cases = {
        {"linked state directory", dir_ / "state" / "cache" / "telemetry.db",
         disk / "cache" / "telemetry.db"},
        {"linked queue file", private_dir / "link.db", disk / "queue-target.db"},
        {"link in a shared directory", shared / "telemetry.db", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Started s = start_queue_service(c.cache_path);
        EXPECT_EQ(s.result.has_value(), !c.lands_in.empty());
        if (!c.lands_in.empty()) {
            EXPECT_TRUE(s.reported.empty());
            EXPECT_TRUE(fs::is_regular_file(c.lands_in));
        } else {
            ASSERT_EQ(s.reported.size(), 1u);
            EXPECT_EQ(s.reported[0].context, "open queue at " + c.cache_path.string());
        }
    }
    EXPECT_FALSE(fs::exists(disk / "planted-target.db"));
}

// Retention that deletes every acknowledged row at once, every 20 ms.
QueueFlusherConfig eager_retention(std::chrono::milliseconds flusher_grace) {
    QueueFlusherConfig config;
    config.flusher.flush_interval = 1h;  // the first pass only
    config.retention.retention_days = 0;
    config.retention.interval = 20ms;
    config.flusher_grace = flusher_grace;
    config.retention_grace = 5s;
    return config;
}

// Adds a row and acknowledges it, so that the next retention pass deletes it.
void add_acknowledged_row(Queue& queue) {
    auto id = queue.enqueue("alerts", std::string_view("done"));
    ASSERT_TRUE(id.has_value());
    const std::vector<std::uint64_t> ids{static_cast<std::uint64_t>(*id)};
    ASSERT_TRUE(queue.ack(ids).has_value());
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return pred();
}

TEST_F(ServicesTest, StopEndsTheFlusherBeforeTheRetentionTask) {
    auto opened = Queue::open(dir_ / "telemetry.db");
    ASSERT_TRUE(opened.has_value());
    Queue queue = *opened;
    ASSERT_TRUE(queue.enqueue("alerts", std::string_view("waiting")).has_value());

    // The flusher's first request is held until the test lets it go.
    rt::CancellationToken release;
    std::atomic<int> requests{0};
    CommandWsFlushClient::RequestFn request =
        [&requests, release](
            std::string action, json,
            std::chrono::milliseconds) -> boost::asio::awaitable<tl::expected<json, std::string>> {
        EXPECT_EQ(action, "telemetry.batch");
        ++requests;
        co_await release.cancelled();
        co_return tl::unexpected(std::string("channel closed"));
    };
    rmm_base::log::ScopedCapture cap;
    QueueFlusherService service(runtime_->executor(), queue, std::move(request),
                                eager_retention(60s));
    ASSERT_TRUE(runtime_->block_on(service.start()).has_value());
    EXPECT_EQ(cap.with_event("daemon.flusher_spawned").size(), 1u);
    EXPECT_EQ(cap.with_event("daemon.retention_spawned").size(), 1u);
    ASSERT_TRUE(eventually([&] { return requests.load() == 1; }));

    // Marked on the runtime right before stop() runs: from there stop() reaches its wait for
    // the held flusher without giving the thread up (no record marks that wait itself).
    std::atomic<bool> stop_called{false};
    auto stopping = std::async(std::launch::async, [&] {
        runtime_->block_on([](QueueFlusherService& stopped,
                              std::atomic<bool>& called) -> boost::asio::awaitable<void> {
            called = true;
            co_await stopped.stop(0ms);
        }(service, stop_called));
    });
    ASSERT_TRUE(eventually([&] { return stop_called.load(); }));

    // While the flusher is being stopped, the retention task still runs.
    cap.clear();
    add_acknowledged_row(queue);
    EXPECT_TRUE(eventually([&] { return cap.has_event("cache.retention.pruned"); }));
    EXPECT_NE(stopping.wait_for(0s), std::future_status::ready);

    release.cancel();
    ASSERT_EQ(stopping.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(requests.load(), 1);

    // Once stopped, it no longer deletes anything.
    cap.clear();
    add_acknowledged_row(queue);
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(cap.has_event("cache.retention.pruned"));
}

TEST_F(ServicesTest, WithoutARequestPathOnlyRetentionRuns) {
    auto opened = Queue::open(dir_ / "telemetry.db");
    ASSERT_TRUE(opened.has_value());
    Queue queue = *opened;
    ASSERT_TRUE(queue.enqueue("alerts", std::string_view("waiting")).has_value());

    rmm_base::log::ScopedCapture cap;
    QueueFlusherService service(runtime_->executor(), queue, {}, eager_retention(5s));
    ASSERT_TRUE(runtime_->block_on(service.start()).has_value());
    EXPECT_FALSE(cap.has_event("daemon.flusher_spawned"));
    EXPECT_EQ(cap.with_event("daemon.retention_spawned").size(), 1u);
    add_acknowledged_row(queue);
    EXPECT_TRUE(eventually([&] { return cap.has_event("cache.retention.pruned"); }));
    runtime_->block_on(service.stop(0ms));
    EXPECT_EQ(queue.depth().value_or(0), 1u);
}

}  // namespace
