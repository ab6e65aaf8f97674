// Duplicate agent-package clean-up and its service against a stub `rpm` that records its
// arguments.
#include <gtest/gtest.h>

#include <rmm_base/log.hpp>
#include <rmm_base/rt.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "rmm_self_update/cleanup_service.hpp"
#include "rmm_self_update/rpm.hpp"

namespace fs = std::filesystem;
using namespace rmm_self_update::rpm;
using namespace std::chrono_literals;

namespace {

struct StubRpm {
    fs::path dir;
    explicit StubRpm(const std::string& query_output, int query_status = 0, int erase_status = 0) {
        std::string tmpl = (fs::temp_directory_path() / "rpm-stub-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
        std::ofstream(dir / "query.txt") << query_output;
        std::ofstream s(dir / "rpm");
        s << "#!/bin/sh\n"
          << "echo \"$*\" >> '" << (dir / "calls.txt").string() << "'\n"
          << "if [ \"$1\" = -q ]; then cat '" << (dir / "query.txt").string() << "'; exit "
          << query_status << "; fi\n"
          << "echo 'erase failed' >&2\nexit " << erase_status << "\n";
        s.close();
        ::chmod((dir / "rpm").c_str(), 0755);
    }
    ~StubRpm() { fs::remove_all(dir); }
    std::vector<std::string> calls() const {
        std::ifstream in(dir / "calls.txt");
        std::vector<std::string> out;
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
};

std::vector<rmm_base::log::CapturedRecord> collapse(const StubRpm& stub,
                                                    const std::string& running) {
    rmm_base::log::ScopedCapture cap;
    auto runtime = rmm_base::rt::Runtime::create();
    EXPECT_TRUE(runtime);
    CollapseOptions o;
    o.rpm_program = (stub.dir / "rpm").string();
    (*runtime)->block_on(collapse_duplicate_rpms(running, o));
    return cap.records();
}

}  // namespace

TEST(RpmCleanup, Table) {
    const std::string q =
        "veltrane-agent-server-1.0.74-1.x86_64\nveltrane-agent-server-1.0.75-1.x86_64\n";
    struct Case {
        const char* name;
        std::string output;
        std::string running;
        std::vector<std::string> calls;
    } cases[] = {
        {"two versions",
         q,
         "1.0.75",
         {"-q veltrane-agent-server", "-e --noscripts veltrane-agent-server-1.0.74-1.x86_64"}},
        {"single copy",
         "veltrane-agent-server-1.0.70-1.x86_64\n",
         "1.0.75",
         {"-q veltrane-agent-server"}},
        {"same version two releases",
         "veltrane-agent-server-1.0.75-1.x86_64\nveltrane-agent-server-1.0.75-2.x86_64\n",
         "1.0.75",
         {"-q veltrane-agent-server"}},
        {"marker needs both hyphens",
         "veltrane-agent-server-1.0.75-1.x86_64  \nveltrane-agent-server-1.0.7-1.x86_64\n\n",
         "1.0.7",
         {"-q veltrane-agent-server", "-e --noscripts veltrane-agent-server-1.0.75-1.x86_64"}},
        {"no copy of the running version: never remove them all",
         q,
         "1.0.99",
         {"-q veltrane-agent-server"}},
        {"other packages ignored",
         "other-package-1.0\n" + q,
         "1.0.74",
         {"-q veltrane-agent-server", "-e --noscripts veltrane-agent-server-1.0.75-1.x86_64"}},
    };
    for (const auto& c : cases) {
        StubRpm stub(c.output);
        auto records = collapse(stub, c.running);
        EXPECT_EQ(stub.calls(), c.calls) << c.name;
        if (c.calls.size() == 2) {
            ASSERT_EQ(records.size(), 1u) << c.name;
            EXPECT_EQ(records[0].event(), "auto_update.rpm.duplicates_collapsed");
            EXPECT_EQ(records[0].field("kept"), c.running);
        } else {
            EXPECT_TRUE(records.empty()) << c.name;
        }
    }
}

TEST(RpmCleanup, FailuresAreQuietOrReportedOnce) {
    {
        StubRpm stub("package veltrane-agent-server is not installed\n", 1);
        EXPECT_TRUE(collapse(stub, "1.0.75").empty());
        EXPECT_EQ(stub.calls().size(), 1u);
    }
    {
        StubRpm stub(
            "veltrane-agent-server-1.0.74-1.x86_64\nveltrane-agent-server-1.0.75-1.x86_64\n", 0, 1);
        auto records = collapse(stub, "1.0.75");
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].event(), "auto_update.rpm.duplicate_collapse_failed");
        EXPECT_EQ(records[0].field("stderr"), "erase failed");
    }
    {
        rmm_base::log::ScopedCapture cap;
        auto runtime = rmm_base::rt::Runtime::create();
        CollapseOptions o;
        o.rpm_program = "/nonexistent/rpm";
        (*runtime)->block_on(collapse_duplicate_rpms("1.0.75", o));
        EXPECT_TRUE(cap.records().empty());
    }
}

// The removal is bounded like the query: an `rpm -e` that never ends is killed at the
// deadline and reported once, as "rpm -e timed out" when it printed nothing, else with what
// it printed. (The deadline is shortened here; the daemon's is 60 s.)
TEST(RpmCleanup, AHangingRemovalIsEndedAtTheDeadlineAndReported) {
    struct Case {
        const char* erase_prints;  // on standard error, before hanging
        const char* reported;
    } cases[] = {{"", "rpm -e timed out"}, {"rpmdb: lock held", "rpmdb: lock held"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reported);
        StubRpm stub(
            "veltrane-agent-server-1.0.74-1.x86_64\nveltrane-agent-server-1.0.75-1.x86_64\n");
        {
            std::ofstream s(stub.dir / "rpm");
            s << "#!/bin/sh\n"
              << "echo \"$*\" >> '" << (stub.dir / "calls.txt").string() << "'\n"
              << "if [ \"$1\" = -q ]; then cat '" << (stub.dir / "query.txt").string()
              << "'; exit 0; fi\n"
              << "printf '%s' '" << c.erase_prints << "' >&2\n"
              << "exec sleep 600\n";
        }
        rmm_base::log::ScopedCapture cap;
        auto runtime = rmm_base::rt::Runtime::create();
        ASSERT_TRUE(runtime);
        CollapseOptions o;
        o.rpm_program = (stub.dir / "rpm").string();
        o.deadline = 1s;
        (*runtime)->block_on(collapse_duplicate_rpms("1.0.75", o));
        EXPECT_EQ(stub.calls(), (std::vector<std::string>{
                                    "-q veltrane-agent-server",
                                    "-e --noscripts veltrane-agent-server-1.0.74-1.x86_64"}));
        const auto records = cap.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].event(), "auto_update.rpm.duplicate_collapse_failed");
        EXPECT_EQ(records[0].field("stderr"), c.reported);
    }
}

namespace {

struct Served {
    std::vector<std::string> at_start;  // the stub's calls when `start` returned
    std::size_t before_stop = 0;        // the number of calls when `stop` was called
    std::size_t after_stop = 0;         // ... and a while after it returned
};

// Starts the service over `stub`; waits (at most 5 s) for a second call when told to, then
// stops the service and waits three delays more.
Served serve(const StubRpm& stub, std::chrono::milliseconds delay, bool wait_for_second_run) {
    auto runtime = rmm_base::rt::Runtime::create();
    EXPECT_TRUE(runtime);
    Served out;
    (*runtime)->block_on([&]() -> boost::asio::awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        rmm_self_update::CleanupOptions o;
        o.running_version = "1.0.75";
        o.delay = delay;
        o.collapse.rpm_program = (stub.dir / "rpm").string();
        rmm_self_update::DuplicateCleanupService service(ex, o);
        auto started = co_await service.start();
        EXPECT_TRUE(started);
        out.at_start = stub.calls();
        for (int i = 0; wait_for_second_run && i < 500 && stub.calls().size() < 2; ++i) {
            co_await rmm_base::rt::sleep(10ms);
        }
        out.before_stop = stub.calls().size();
        co_await service.stop(5s);
        co_await rmm_base::rt::sleep(3 * delay);
        out.after_stop = stub.calls().size();
    }());
    return out;
}

}  // namespace

TEST(DuplicateCleanupService, FirstRunBeforeStartReturnsSecondAfterTheDelay) {
    StubRpm stub("veltrane-agent-server-1.0.75-1.x86_64\n");
    const auto r = serve(stub, 50ms, true);
    EXPECT_EQ(r.at_start, (std::vector<std::string>{"-q veltrane-agent-server"}));
    EXPECT_EQ(r.before_stop, 2u);
    EXPECT_EQ(r.after_stop, 2u);
}

TEST(DuplicateCleanupService, StopCancelsTheDelayedRun) {
    StubRpm stub("veltrane-agent-server-1.0.75-1.x86_64\n");
    const auto r = serve(stub, 300ms, false);
    EXPECT_EQ(r.at_start.size(), 1u);
    EXPECT_EQ(r.before_stop, 1u);
    EXPECT_EQ(r.after_stop, 1u);
}
