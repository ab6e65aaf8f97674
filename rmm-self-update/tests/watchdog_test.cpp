// Post-update watchdog: marker and history stores, the supervisor's state machine, the
// rollback runner, the start-up logic, the heartbeat bridge and the watchdog service, on
// temp directories with short periods.
#include <gtest/gtest.h>

#include <rmm_base/log.hpp>
#include <rmm_base/rt.hpp>
#include <rmm_base/time.hpp>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "rmm_self_update/watchdog/history.hpp"
#include "rmm_self_update/watchdog/marker.hpp"
#include "rmm_self_update/watchdog/service.hpp"
#include "rmm_self_update/watchdog/supervisor.hpp"
#include "rmm_self_update/watchdog_bridge.hpp"

namespace fs = std::filesystem;
namespace rt = rmm_base::rt;
using namespace rmm_self_update::watchdog;
using namespace std::chrono_literals;

namespace {

struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "wd-test-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() { fs::remove_all(path); }
};

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_all(const fs::path& p, const std::string& s, mode_t mode = 0644) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << s;
    ::chmod(p.c_str(), mode);
}

std::unique_ptr<rt::Runtime> make_runtime() {
    auto r = rt::Runtime::create();
    EXPECT_TRUE(r);
    return std::move(*r);
}

// Records rollback requests instead of running a script.
struct FakeRunner : rollback::RollbackRunner {
    std::mutex mu;
    std::vector<std::pair<std::string, std::map<std::string, std::string>>> calls;
    boost::asio::awaitable<tl::expected<void, WatchdogIoError>> run(
        std::string reason, std::map<std::string, std::string> env) override {
        std::lock_guard lk(mu);
        calls.emplace_back(std::move(reason), std::move(env));
        co_return tl::expected<void, WatchdogIoError>{};
    }
};

}  // namespace

// ---------------------------------------------------------------------------------------
// Marker store

TEST(MarkerStore, RoundTripIsByteExactAndLeavesNoTemp) {
    TempDir t;
    marker::MarkerStore store(t.path / "a" / "watchdog");
    EXPECT_FALSE(store.read()->has_value());
    EXPECT_TRUE(store.clear());  // missing file is fine

    marker::InstallPendingMarker m{"2026-01-02T03:04:05.123+00:00", "1.0.75", "1.0.74"};
    ASSERT_TRUE(store.write(m));
    EXPECT_EQ(read_all(store.path()),
              "{\n  \"installed_at\": \"2026-01-02T03:04:05.123+00:00\",\n  \"new_version\": "
              "\"1.0.75\",\n"
              "  \"previous_version\": \"1.0.74\"\n}");
    EXPECT_FALSE(fs::exists(store.dir() / "install-pending.tmp"));
    auto back = store.read();
    ASSERT_TRUE(back && *back);
    EXPECT_EQ(**back, m);
    ASSERT_TRUE(store.clear());
    EXPECT_FALSE(fs::exists(store.path()));

    // A link left in place of the temporary file is replaced, never written through.
    write_all(t.path / "victim", "keep");
    fs::create_symlink(t.path / "victim", store.dir() / "install-pending.tmp");
    ASSERT_TRUE(store.write(m));
    EXPECT_EQ(read_all(t.path / "victim"), "keep");
    EXPECT_FALSE(fs::is_symlink(store.path()));
    EXPECT_EQ(**store.read(), m);
}

// The marker and the history are created as a plain create would make them: 0666 less the
// file-creation mask (the service's unit sets 0027).
TEST(WatchdogFiles, NewFilesTakeTheirModeFromTheUmask) {
    TempDir t;
    const mode_t old_umask = ::umask(0027);
    marker::MarkerStore store(t.path / "watchdog");
    const bool written = store.write({"2026-01-02T03:04:05+00:00", "1.0.75", "1.0.74"}).has_value();
    write_all(t.path / "watchdog" / history::kLogFile,
              R"({"rolled_back_at":"2026-01-01T00:00:00Z","reason":"heartbeat_errors",)"
              R"("result":"success","previous_version":"1.0.73","new_version":"1.0.74"})"
              "\n");
    const bool merged = history::HistoryStore(t.path / "watchdog").reconcile_from_log().has_value();
    ::umask(old_umask);
    ASSERT_TRUE(written);
    ASSERT_TRUE(merged);
    for (const auto& file : {store.path(), t.path / "watchdog" / history::kHistoryFile}) {
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_mode & 07777, 0640u) << file;
    }
}

TEST(MarkerStore, ParseErrorsAndExtraMembers) {
    TempDir t;
    marker::MarkerStore store(t.path);
    struct Case {
        std::string content;
        bool ok;
    } cases[] = {
        {"", false},
        {"{\"installed_at\":\"x\",\"new_version\":\"1\"}", false},
        {"{\"installed_at\":\"x\",\"new_version\":\"1\",\"previous_version\":2}", false},
        {"{\"installed_at\":\"x\",\"new_version\":\"1\",\"new_version\":\"2\",\"previous_version\":"
         "\"0\"}",
         false},
        {"[1]", false},
        {"{\"installed_at\":\"x\",\"new_version\":\"1\",\"previous_version\":\"0\",\"extra\":true}",
         true},
    };
    for (const auto& c : cases) {
        write_all(store.path(), c.content);
        auto r = store.read();
        if (c.ok) {
            ASSERT_TRUE(r && *r) << c.content;
            ASSERT_TRUE(store.write(**r));
            EXPECT_EQ(read_all(store.path()).find("extra"), std::string::npos);
        } else {
            ASSERT_FALSE(r) << c.content;
            EXPECT_EQ(r.error().code, EINVAL);
            EXPECT_EQ(r.error().message.rfind("install-pending parse error: ", 0), 0u)
                << r.error().message;
        }
    }
}

TEST(MarkerStore, InstalledAtUsesNumericUtcOffset) {
    auto s = marker::installed_at_now();
    EXPECT_EQ(s.substr(s.size() - 6), "+00:00");
}

TEST(PreviousVersion, Table) {
    TempDir t;
    const auto file = t.path / "previous" / "version.json";
    struct Case {
        const char* content;
        std::optional<std::string> want;
    } cases[] = {
        {"{\"version\": \"  1.0.74\\n\", \"other\": 1}", "1.0.74"},
        {"{\"version\": \"\"}", std::nullopt},
        {"{\"version\": 1.074}", std::nullopt},
        {"{\"v\": \"1\"}", std::nullopt},
        {"[\"1.0\"]", std::nullopt},
        {"not json", std::nullopt},
    };
    EXPECT_EQ(version_assert::read_previous_version(t.path), std::nullopt);
    for (const auto& c : cases) {
        write_all(file, c.content);
        EXPECT_EQ(version_assert::read_previous_version(t.path), c.want) << c.content;
    }
}

// ---------------------------------------------------------------------------------------
// History and circuit breaker

namespace {
std::string entry_line(const std::string& at, const std::string& result = "success",
                       bool installed = true) {
    std::string s = "{\"rolled_back_at\":\"" + at +
                    "\",\"reason\":\"heartbeat_errors\",\"result\":\"" + result +
                    "\",\"previous_version\":\"1.0.74\",\"new_version\":\"1.0.75\"";
    if (installed) s += ",\"installed_at\":\"2026-01-01T00:00:00+00:00\"";
    return s + "}";
}
}  // namespace

TEST(HistoryStore, MergeAppendsAfterExistingAndEmptiesLog) {
    TempDir t;
    history::HistoryStore store(t.path);
    ASSERT_TRUE(store.reconcile_from_log());  // no log: nothing happens
    EXPECT_FALSE(fs::exists(t.path / history::kHistoryFile));

    write_all(t.path / history::kLogFile, entry_line("2026-01-01T00:00:00Z") + "\n");
    ASSERT_TRUE(store.reconcile_from_log());
    write_all(t.path / history::kLogFile, entry_line("2026-01-02T00:00:00Z", "failed", false) +
                                              "\r\n\n  " + entry_line("2026-01-03T00:00:00Z") +
                                              "  \n");
    ASSERT_TRUE(store.reconcile_from_log());
    auto list = store.entries();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ((*list)[0].rolled_back_at, "2026-01-01T00:00:00Z");
    EXPECT_EQ((*list)[1].installed_at, std::nullopt);
    EXPECT_EQ((*list)[2].rolled_back_at, "2026-01-03T00:00:00Z");
    EXPECT_FALSE(fs::exists(t.path / history::kLogFile));
    EXPECT_FALSE(fs::exists(t.path / history::kMergingFile));
    // Unknown installed_at is written back as null, pretty-printed, no final newline.
    const auto text = read_all(t.path / history::kHistoryFile);
    EXPECT_NE(text.find("\"installed_at\": null"), std::string::npos);
    EXPECT_EQ(text.substr(0, 4), "[\n  ");
    EXPECT_NE(text.back(), '\n');
}

TEST(HistoryStore, WhitespaceLogIsConsumedWithoutChangingHistory) {
    TempDir t;
    history::HistoryStore store(t.path);
    write_all(t.path / history::kLogFile, "\n   \n\n");
    ASSERT_TRUE(store.reconcile_from_log());
    EXPECT_FALSE(fs::exists(t.path / history::kHistoryFile));
    EXPECT_FALSE(fs::exists(t.path / history::kLogFile));
}

TEST(HistoryStore, BadLineStopsMergeAndKeepsEverything) {
    TempDir t;
    history::HistoryStore store(t.path);
    write_all(t.path / history::kHistoryFile, "[]");
    const std::string log =
        entry_line("2026-01-01T00:00:00Z") + "\n\nnot json\n" + entry_line("2026-01-02T00:00:00Z");
    write_all(t.path / history::kLogFile, log);
    auto r = store.reconcile_from_log();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, EINVAL);
    EXPECT_EQ(r.error().message.rfind("rollback-history.json.log line 3: ", 0), 0u)
        << r.error().message;
    // Neither file changed: the log is back in its place, whole.
    EXPECT_EQ(read_all(t.path / history::kHistoryFile), "[]");
    EXPECT_EQ(read_all(t.path / history::kLogFile), log);
    EXPECT_FALSE(fs::exists(t.path / history::kMergingFile));
}

// A log handed over by an earlier merge (rollback-history.json.log.merging, left by an
// interrupted start) goes first. Where a fresh log has been started beside it, a bad line
// stays in the handed-over file, and the warning names that file; once repaired, both are
// merged, oldest first.
TEST(HistoryStore, ABadLineIsNamedInTheFileItIsIn) {
    TempDir t;
    history::HistoryStore store(t.path);
    const std::string handed_over = entry_line("2026-01-01T00:00:00Z") + "\n{\"reason\":1}\n";
    const std::string fresh = entry_line("2026-01-05T00:00:00Z") + "\n";
    write_all(t.path / history::kMergingFile, handed_over);
    write_all(t.path / history::kLogFile, fresh);
    auto r = store.reconcile_from_log();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message.rfind("rollback-history.json.log.merging line 2: ", 0), 0u)
        << r.error().message;
    EXPECT_EQ(read_all(t.path / history::kMergingFile), handed_over);
    EXPECT_EQ(read_all(t.path / history::kLogFile), fresh);
    EXPECT_FALSE(fs::exists(t.path / history::kHistoryFile));

    // Alone, a bad handed-over file goes back to the log's place and is named there.
    fs::remove(t.path / history::kLogFile);
    r = store.reconcile_from_log();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message.rfind("rollback-history.json.log line 2: ", 0), 0u)
        << r.error().message;
    EXPECT_EQ(read_all(t.path / history::kLogFile), handed_over);
    EXPECT_FALSE(fs::exists(t.path / history::kMergingFile));

    write_all(t.path / history::kMergingFile, entry_line("2026-01-01T00:00:00Z") + "\n");
    write_all(t.path / history::kLogFile, fresh);
    ASSERT_TRUE(store.reconcile_from_log());
    auto list = store.entries();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].rolled_back_at, "2026-01-01T00:00:00Z");
    EXPECT_EQ((*list)[1].rolled_back_at, "2026-01-05T00:00:00Z");
    EXPECT_FALSE(fs::exists(t.path / history::kLogFile));
    EXPECT_FALSE(fs::exists(t.path / history::kMergingFile));
}

// A history or log path whose metadata cannot be read (a dangling link, a loop of links)
// holds nothing: an empty history, not frozen, and a merge with nothing to do.
TEST(HistoryStore, PathsWhoseMetadataCannotBeReadHoldNothing) {
    TempDir t;
    history::HistoryStore store(t.path);
    const auto history_file = t.path / history::kHistoryFile;
    const auto log_file = t.path / history::kLogFile;
    for (const bool loop : {false, true}) {
        SCOPED_TRACE(loop ? "loop" : "dangling");
        fs::remove(history_file);
        fs::remove(log_file);
        if (loop) {
            fs::create_symlink(history_file, history_file);
            fs::create_symlink(log_file, log_file);
        } else {
            fs::create_symlink(t.path / "gone.json", history_file);
            fs::create_symlink(t.path / "gone.log", log_file);
        }
        auto list = store.entries();
        ASSERT_TRUE(list) << list.error().message;
        EXPECT_TRUE(list->empty());
        auto state = frozen::FrozenState::from_history(store, "2026-01-02T00:00:00+00:00");
        ASSERT_TRUE(state) << state.error().message;
        EXPECT_FALSE(state->frozen);
        ASSERT_TRUE(store.reconcile_from_log());
        EXPECT_TRUE(fs::is_symlink(log_file));
        EXPECT_FALSE(fs::exists(t.path / history::kMergingFile));
    }
}

// A rename that fails leaves the temporary file as written, beside the unchanged target
// (the marker's target a directory; the history's a mount point, which cannot be renamed
// over).
TEST(WatchdogFiles, AFailedRenameLeavesTheTemporaryFile) {
    TempDir t;
    marker::MarkerStore store(t.path / "watchdog");
    fs::create_directories(store.path() / "inside");
    const marker::InstallPendingMarker m{"2026-01-02T03:04:05+00:00", "1.0.75", "1.0.74"};
    auto w = store.write(m);
    ASSERT_FALSE(w);
    EXPECT_EQ(read_all(store.dir() / "install-pending.tmp"), marker::serialize(m));
    EXPECT_TRUE(fs::is_directory(store.path() / "inside"));

    const auto history_file = store.dir() / history::kHistoryFile;
    write_all(history_file, "[]");
    write_all(t.path / "other.json", "[]");
    ASSERT_EQ(
        ::mount((t.path / "other.json").c_str(), history_file.c_str(), nullptr, MS_BIND, nullptr),
        0)
        << "bind mount: " << std::strerror(errno);
    write_all(store.dir() / history::kLogFile, entry_line("2026-01-01T00:00:00Z") + "\n");
    auto merged = history::HistoryStore(store.dir()).reconcile_from_log();
    ::umount2(history_file.c_str(), MNT_DETACH);
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error().code, EBUSY) << merged.error().message;
    const auto temp = read_all(store.dir() / history::kHistoryTempFile);
    EXPECT_NE(temp.find("2026-01-01T00:00:00Z"), std::string::npos) << temp;
    EXPECT_EQ(read_all(history_file), "[]");
    EXPECT_EQ(read_all(store.dir() / history::kLogFile), entry_line("2026-01-01T00:00:00Z") + "\n");
}

TEST(HistoryStore, CircuitBreakerWindowTable) {
    TempDir t;
    history::HistoryStore store(t.path);
    const std::string now = "2026-03-02T12:00:00Z";
    struct Case {
        std::vector<std::string> lines;
        bool tripped;
    } cases[] = {
        {{entry_line("2026-03-01T12:00:00Z"), entry_line("2026-03-02T12:00:00Z")},
         true},  // both ends inclusive
        {{entry_line("2026-03-02T13:00:00+01:00"), entry_line("2026-03-02T06:00:00-01:00")},
         true},  // offsets honoured
        {{entry_line("2026-03-01T11:59:59Z"), entry_line("2026-03-02T12:00:00Z")},
         false},  // one before the window
        {{entry_line("2026-03-02T12:00:01Z"), entry_line("2026-03-02T11:00:00Z")},
         false},  // one after now
        {{entry_line("2026-03-02T10:00:00Z", "Success"), entry_line("2026-03-02T11:00:00Z")},
         false},
        {{entry_line("2026-03-02T10:00:00Z", "failed"), entry_line("2026-03-02T11:00:00Z")}, false},
        {{entry_line("garbage"), entry_line("2026-03-02T11:00:00Z")}, false},
    };
    for (const auto& c : cases) {
        std::string arr = "[";
        for (std::size_t i = 0; i < c.lines.size(); ++i) arr += (i ? "," : "") + c.lines[i];
        write_all(t.path / history::kHistoryFile, arr + "]");
        auto r = store.is_circuit_breaker_tripped_for_now(now);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(*r, c.tripped) << arr;
        auto f = frozen::FrozenState::from_history(store, now);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->frozen, c.tripped);
        EXPECT_EQ(f->reason.has_value(), c.tripped);
    }
    auto bad_now = store.is_circuit_breaker_tripped_for_now("yesterday");
    ASSERT_FALSE(bad_now);
    EXPECT_EQ(bad_now.error().message.rfind("now parse: ", 0), 0u);
    write_all(t.path / history::kHistoryFile, "  \n");
    auto ws = store.entries();
    ASSERT_FALSE(ws);
    EXPECT_EQ(ws.error().message.rfind("history parse: ", 0), 0u);
}

// ---------------------------------------------------------------------------------------
// Supervisor

namespace {

struct SupervisorRun {
    std::vector<std::string> events;    // log events in order
    std::vector<std::string> outcomes;  // "promoted" / "rolled_back:<reason>" / "closed"
    std::size_t runner_calls = 0;
    bool marker_left = false;
};

// Arms a supervisor on a temp dir with a marker naming `new_version`, runs `drive` against
// its notifier, and collects what happened.
SupervisorRun run_supervisor(
    const std::string& new_version, std::chrono::milliseconds timeout,
    std::function<boost::asio::awaitable<void>(supervisor::SupervisorHandle&)> drive) {
    TempDir t;
    rmm_base::log::ScopedCapture cap;
    EXPECT_TRUE(
        marker::MarkerStore(t.path).write({"2026-01-01T00:00:00+00:00", new_version, "1.0.74"}));
    auto runtime = make_runtime();
    auto runner = std::make_shared<FakeRunner>();
    SupervisorRun out;
    runtime->block_on([&]() -> boost::asio::awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto events = rollback::make_event_channel();
        auto handle = supervisor::spawn(ex, {t.path, "1.0.75", timeout, 3}, runner, events);
        co_await drive(handle);
        for (;;) {
            auto ev = co_await rt::timeout(events.recv(), 5s);
            if (!ev || !*ev) {
                out.outcomes.push_back("closed");
                break;
            }
            if (std::holds_alternative<rollback::Promoted>(**ev)) {
                out.outcomes.push_back("promoted");
            } else {
                out.outcomes.push_back("rolled_back:" +
                                       std::get<rollback::RolledBack>(**ev).reason);
            }
        }
    }());
    for (const auto& r : cap.records()) {
        if (auto e = r.field("event"); e && e->rfind("watchdog.", 0) == 0) {
            auto c = r.field("consecutive");
            out.events.push_back(*e + (c ? "=" + *c : ""));
        }
    }
    out.runner_calls = runner->calls.size();
    out.marker_left = fs::exists(t.path / "install-pending");
    return out;
}

}  // namespace

TEST(Supervisor, OutcomeTable) {
    using V = std::vector<std::string>;
    auto nothing = [](supervisor::SupervisorHandle&) -> boost::asio::awaitable<void> { co_return; };
    auto healthy = [](supervisor::SupervisorHandle& h) -> boost::asio::awaitable<void> {
        co_await rt::sleep(20ms);
        h.notifier().signal_healthy();
    };
    auto three_errors = [](supervisor::SupervisorHandle& h) -> boost::asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) {
            h.notifier().signal_error();
            co_await rt::sleep(20ms);
        }
    };
    auto two_errors_then_healthy =
        [](supervisor::SupervisorHandle& h) -> boost::asio::awaitable<void> {
        h.notifier().signal_error();
        co_await rt::sleep(20ms);
        h.notifier().signal_error();
        co_await rt::sleep(20ms);
        h.notifier().signal_healthy();
    };
    auto healthy_with_errors_pending =
        [](supervisor::SupervisorHandle& h) -> boost::asio::awaitable<void> {
        for (int i = 0; i < 5; ++i) h.notifier().signal_error();
        h.notifier().signal_healthy();
        co_return;
    };
    auto abort = [](supervisor::SupervisorHandle& h) -> boost::asio::awaitable<void> {
        co_await rt::sleep(20ms);
        std::move(h).abort();
    };

    struct Case {
        const char* name;
        std::string new_version;
        std::chrono::milliseconds timeout;
        std::function<boost::asio::awaitable<void>(supervisor::SupervisorHandle&)> drive;
        V outcomes;
        std::size_t runner_calls;
        bool marker_left;
        V events;
    } cases[] = {
        {"timeout",
         "1.0.75",
         200ms,
         nothing,
         {"rolled_back:timeout_no_heartbeat", "closed"},
         1,
         true,
         {"watchdog.arm", "watchdog.timeout"}},
        {"healthy",
         "1.0.75",
         10s,
         healthy,
         {"promoted", "closed"},
         0,
         false,
         {"watchdog.arm", "watchdog.healthy"}},
        {"healthy trimmed",
         "  1.0.75 ",
         10s,
         healthy,
         {"promoted", "closed"},
         0,
         false,
         {"watchdog.arm", "watchdog.healthy"}},
        {"mismatch",
         "1.0.76",
         10s,
         healthy,
         {"rolled_back:version_mismatch", "closed"},
         1,
         true,
         {"watchdog.arm", "watchdog.version_mismatch"}},
        {"three errors",
         "1.0.75",
         10s,
         three_errors,
         {"rolled_back:heartbeat_errors", "closed"},
         1,
         true,
         {"watchdog.arm", "watchdog.error=1", "watchdog.error=2", "watchdog.error=3"}},
        {"errors then healthy",
         "1.0.75",
         10s,
         two_errors_then_healthy,
         {"promoted", "closed"},
         0,
         false,
         {"watchdog.arm", "watchdog.error=1", "watchdog.error=2", "watchdog.healthy"}},
        {"healthy wins over pending errors",
         "1.0.75",
         10s,
         healthy_with_errors_pending,
         {"promoted", "closed"},
         0,
         false,
         {"watchdog.arm", "watchdog.healthy"}},
        {"abort", "1.0.75", 10s, abort, {"closed"}, 0, true, {"watchdog.arm", "watchdog.shutdown"}},
    };
    for (const auto& c : cases) {
        auto r = run_supervisor(c.new_version, c.timeout, c.drive);
        EXPECT_EQ(r.outcomes, c.outcomes) << c.name;
        EXPECT_EQ(r.runner_calls, c.runner_calls) << c.name;
        EXPECT_EQ(r.marker_left, c.marker_left) << c.name;
        EXPECT_EQ(r.events, c.events) << c.name;
    }
}

TEST(Supervisor, TriggerPassesMarkerVariables) {
    TempDir t;
    auto runtime = make_runtime();
    auto runner = std::make_shared<FakeRunner>();
    runtime->block_on([&]() -> boost::asio::awaitable<void> {
        auto events = rollback::make_event_channel();
        co_await supervisor::trigger_rollback(t.path, "heartbeat_errors", runner, events);
        EXPECT_TRUE(
            marker::MarkerStore(t.path).write({"2026-01-01T00:00:00+00:00", "1.0.75", "1.0.74"}));
        co_await supervisor::trigger_rollback(t.path, "version_mismatch", runner, events);
        EXPECT_EQ(events.size(), 2u);
    }());
    ASSERT_EQ(runner->calls.size(), 2u);
    EXPECT_TRUE(runner->calls[0].second.empty());
    EXPECT_EQ(runner->calls[1].second,
              (std::map<std::string, std::string>{
                  {"VELTRANE_ROLLBACK_INSTALLED_AT", "2026-01-01T00:00:00+00:00"},
                  {"VELTRANE_ROLLBACK_NEW_VERSION", "1.0.75"},
                  {"VELTRANE_ROLLBACK_PREV_VERSION", "1.0.74"}}));
}

// ---------------------------------------------------------------------------------------
// Rollback runner

namespace {

struct ScriptRun {
    tl::expected<void, WatchdogIoError> result;
    std::vector<rmm_base::log::CapturedRecord> records;
};

ScriptRun run_script(const fs::path& script, std::map<std::string, std::string> env,
                     std::chrono::milliseconds limit = 30s) {
    rmm_base::log::ScopedCapture cap;
    auto runtime = make_runtime();
    rollback::BashRollbackRunner runner(script.string(), limit);
    ScriptRun out{tl::expected<void, WatchdogIoError>{}, {}};
    out.result = runtime->block_on(runner.run("timeout_no_heartbeat", std::move(env)));
    out.records = cap.records();
    return out;
}

}  // namespace

TEST(RollbackRunner, ScriptSeesExactlyTheClearedEnvironment) {
    TempDir t;
    const auto dump = t.path / "env.txt";
    write_all(t.path / "rollback.sh", "env | sort > " + dump.string() + "\n", 0755);
    ::setenv("VELTRANE_SHOULD_NOT_LEAK", "1", 1);
    auto r = run_script(t.path / "rollback.sh", {{"VELTRANE_ROLLBACK_NEW_VERSION", "1.0.75"},
                                                 {"VELTRANE_ROLLBACK_PREV_VERSION", "1.0.74"},
                                                 {"VELTRANE_ROLLBACK_INSTALLED_AT", "x"}});
    ::unsetenv("VELTRANE_SHOULD_NOT_LEAK");
    ASSERT_TRUE(r.result);
    // /bin/sh itself may add PWD (and dash nothing else); everything else is ours.
    std::string text = read_all(dump);
    std::istringstream lines(text);
    std::vector<std::string> names;
    for (std::string line; std::getline(lines, line);) {
        auto name = line.substr(0, line.find('='));
        if (name != "PWD" && name != "OLDPWD" && name != "SHLVL" && name != "_")
            names.push_back(name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{
                         "PATH", "VELTRANE_ROLLBACK_INSTALLED_AT", "VELTRANE_ROLLBACK_NEW_VERSION",
                         "VELTRANE_ROLLBACK_PREV_VERSION", "VELTRANE_ROLLBACK_REASON"}));
    EXPECT_NE(text.find("PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n"),
              std::string::npos);
    EXPECT_NE(text.find("VELTRANE_ROLLBACK_REASON=timeout_no_heartbeat\n"), std::string::npos);
}

TEST(RollbackRunner, NonZeroExitIsLoggedAndCountsAsSuccess) {
    TempDir t;
    write_all(t.path / "rollback.sh", "echo 'restore failed' >&2\nexit 3\n", 0755);
    auto r = run_script(t.path / "rollback.sh", {});
    ASSERT_TRUE(r.result);
    ASSERT_EQ(r.records.size(), 1u);
    EXPECT_EQ(r.records[0].message, "rollback.sh exited non-zero");
    EXPECT_EQ(r.records[0].field("code"), "3");
    EXPECT_EQ(r.records[0].field("stderr"), "restore failed\n");
}

// A script that floods its standard error: the record keeps the first 64 KiB, so a runaway
// script cannot grow the daemon without bound while it runs.
TEST(RollbackRunner, StandardErrorIsKeptUpTo64KiB) {
    TempDir t;
    write_all(t.path / "rollback.sh", "head -c 1048576 /dev/zero | tr '\\0' e >&2\nexit 3\n", 0755);
    auto r = run_script(t.path / "rollback.sh", {});
    ASSERT_TRUE(r.result);
    ASSERT_EQ(r.records.size(), 1u);
    EXPECT_EQ(r.records[0].field("code"), "3");
    EXPECT_EQ(r.records[0].field("stderr"), std::string(64 * 1024, 'e'));
}

TEST(RollbackRunner, TimeLimitKillsTheScriptsGroup) {
    TempDir t;
    const auto marker_file = t.path / "survived";
    write_all(t.path / "rollback.sh", "(sleep 2; touch " + marker_file.string() + ") &\nsleep 60\n",
              0755);
    auto r = run_script(t.path / "rollback.sh", {}, 300ms);
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error().message, "rollback.sh timed out after 300ms");
    ::sleep(3);
    EXPECT_FALSE(fs::exists(marker_file)) << "a child of the script outlived the kill";
}

TEST(RollbackRunner, RefusesScriptsOthersCouldHaveWritten) {
    TempDir t;
    const auto ran = t.path / "ran";
    write_all(t.path / "rollback.sh", "touch " + ran.string() + "\n", 0757);
    auto r = run_script(t.path / "rollback.sh", {});
    ASSERT_FALSE(r.result);
    EXPECT_NE(r.result.error().message.find("writable by group or others"), std::string::npos);
    EXPECT_FALSE(fs::exists(ran));

    // A missing script is the shell's to report: a non-zero exit, not a refusal.
    auto missing = run_script(t.path / "missing.sh", {});
    ASSERT_TRUE(missing.result);
    ASSERT_EQ(missing.records.size(), 1u);
    EXPECT_EQ(missing.records[0].message, "rollback.sh exited non-zero");
    EXPECT_TRUE(missing.records[0].field("code").has_value());  // 2 from dash, 127 from bash
}

TEST(RollbackRunner, ScriptSharesTheDaemonsStandardInputAndOutput) {
    TempDir t;
    write_all(t.path / "rollback.sh", "read -r line\necho \"restored-1.0.74 input=$line\"\n", 0755);
    write_all(t.path / "stdin.txt", "from-the-daemons-input\n");
    const auto captured = t.path / "stdout.txt";
    std::fflush(stdout);
    const int saved_out = ::dup(STDOUT_FILENO);
    const int saved_in = ::dup(STDIN_FILENO);
    const int file = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int input = ::open((t.path / "stdin.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    ASSERT_GE(input, 0);
    ::dup2(file, STDOUT_FILENO);
    ::dup2(input, STDIN_FILENO);
    auto r = run_script(t.path / "rollback.sh", {});
    std::fflush(stdout);
    ::dup2(saved_out, STDOUT_FILENO);
    ::dup2(saved_in, STDIN_FILENO);
    for (const int fd : {saved_out, saved_in, file, input}) ::close(fd);
    ASSERT_TRUE(r.result);
    EXPECT_EQ(read_all(captured), "restored-1.0.74 input=from-the-daemons-input\n");
}

TEST(OutcomeListener, RollbackExitsWith42) {
    auto body = [] {
        auto runtime = make_runtime();
        runtime->block_on([]() -> boost::asio::awaitable<void> {
            auto events = rollback::make_event_channel();
            events.try_send(rollback::SupervisorEvent{rollback::Promoted{}});
            events.try_send(rollback::SupervisorEvent{rollback::RolledBack{"heartbeat_errors"}});
            co_await rollback::outcome_listener(events, rollback::exit_now);
        }());
        std::exit(0);
    };
    EXPECT_EXIT(body(), ::testing::ExitedWithCode(42), "");
}

TEST(OutcomeListener, PromotionThenCloseLeavesProcessRunning) {
    rmm_base::log::ScopedCapture cap;
    auto runtime = make_runtime();
    int exits = 0;
    runtime->block_on([&]() -> boost::asio::awaitable<void> {
        auto events = rollback::make_event_channel();
        events.try_send(rollback::SupervisorEvent{rollback::Promoted{}});
        events.close();
        co_await rollback::outcome_listener(events, [&](int) { ++exits; });
    }());
    EXPECT_EQ(exits, 0);
    EXPECT_TRUE(cap.has_event("watchdog.promoted"));
}

// ---------------------------------------------------------------------------------------
// Watchdog start

namespace {

struct StartResult {
    bool armed = false;
    std::vector<std::string> events;
    std::vector<std::string> texts;  // every record's message and fields
};

StartResult start(const TempDir& t, const std::string& running) {
    rmm_base::log::ScopedCapture cap;
    auto runtime = make_runtime();
    StartResult out;
    runtime->block_on([&]() -> boost::asio::awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        WatchdogOptions o;
        o.state_dir = t.path;
        o.watchdog_dir = t.path / "watchdog";
        o.running_version = running;
        o.runner = std::make_shared<FakeRunner>();
        o.exit_fn = [](int) {};
        auto s = init_watchdog(ex, o);
        out.armed = s.handle.has_value();
        if (s.handle) std::move(*s.handle).abort();
        co_await rt::sleep(20ms);
    }());
    for (const auto& r : cap.records()) {
        if (auto e = r.field("event")) out.events.push_back(*e);
        std::string text = r.message;
        for (const auto& [name, value] : r.fields) text += " " + name + "=" + value;
        out.texts.push_back(std::move(text));
    }
    return out;
}

}  // namespace

TEST(InitWatchdog, VersionAssertionAndArming) {
    {
        TempDir t;  // nothing recorded: idle
        auto r = start(t, "1.0.75");
        EXPECT_FALSE(r.armed);
    }
    {
        TempDir t;  // previous version equals the running one: nothing to prove
        write_all(t.path / "previous" / "version.json", "{\"version\":\"1.0.75\"}");
        EXPECT_FALSE(start(t, "1.0.75").armed);
    }
    {
        TempDir t;  // older (or newer) previous version: self-arm
        write_all(t.path / "previous" / "version.json", "{\"version\":\"1.0.80\"}");
        auto r = start(t, "1.0.75");
        EXPECT_TRUE(r.armed);
        EXPECT_EQ(r.events.front(), "watchdog.self_arm");
        auto m = marker::MarkerStore(t.path / "watchdog").read();
        ASSERT_TRUE(m && *m);
        EXPECT_EQ((*m)->new_version, "1.0.75");
        EXPECT_EQ((*m)->previous_version, "1.0.80");
    }
    {
        TempDir t;  // unreadable marker: no self-arm, no supervisor, and no record of it
        write_all(t.path / "previous" / "version.json", "{\"version\":\"1.0.74\"}");
        write_all(t.path / "watchdog" / "install-pending", "{broken");
        auto r = start(t, "1.0.75");
        EXPECT_FALSE(r.armed);
        EXPECT_EQ(read_all(t.path / "watchdog" / "install-pending"), "{broken");
        for (const auto& text : r.texts) {
            EXPECT_EQ(text.find("marker"), std::string::npos) << text;
            EXPECT_EQ(text.find("install-pending"), std::string::npos) << text;
        }
    }
}

TEST(InitWatchdog, StartAfterRollbackDoesNotArmAgain) {
    TempDir t;
    ASSERT_TRUE(marker::MarkerStore(t.path / "watchdog")
                    .write({"2026-01-01T00:00:00+00:00", "1.0.76", "1.0.75"}));
    auto r = start(t, "1.0.75");
    EXPECT_FALSE(r.armed);
    EXPECT_FALSE(fs::exists(t.path / "watchdog" / "install-pending"));
    EXPECT_TRUE(fs::exists(t.path / "watchdog" / "install-pending.rolled-back"));
    EXPECT_NE(std::find(r.events.begin(), r.events.end(), "watchdog.rolled_back_start"),
              r.events.end());
}

// The frozen state is computed, logged and kept; nothing consults it: a frozen agent on
// probation with the wrong version still rolls back and exits 42.
TEST(InitWatchdog, FrozenStateIsComputedFromMergedLogAndRollbackStillRuns) {
    TempDir t;
    const auto now = rmm_base::time::format_rfc3339(rmm_base::time::now(), 0);
    write_all(t.path / "watchdog" / history::kLogFile,
              entry_line(now) + "\n" + entry_line(now) + "\n");
    ASSERT_TRUE(marker::MarkerStore(t.path / "watchdog")
                    .write({"2026-01-01T00:00:00+00:00", "1.0.76", "1.0.74"}));
    rmm_base::log::ScopedCapture cap;
    auto runtime = make_runtime();
    auto runner = std::make_shared<FakeRunner>();
    std::vector<int> exits;
    runtime->block_on([&]() -> boost::asio::awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        WatchdogOptions o;
        o.state_dir = t.path;
        o.watchdog_dir = t.path / "watchdog";
        o.running_version = "1.0.75";
        o.runner = runner;
        o.exit_fn = [&](int code) { exits.push_back(code); };
        auto s = init_watchdog(ex, o);
        EXPECT_TRUE(s.frozen->frozen);
        EXPECT_EQ(s.frozen->reason, "rollback_circuit_breaker");
        if (!s.handle) {
            ADD_FAILURE() << "not armed";
            co_return;
        }
        s.handle->notifier().signal_healthy();
        for (int i = 0; i < 200 && exits.empty(); ++i) co_await rt::sleep(10ms);
    }());
    EXPECT_TRUE(cap.has_event("agent.frozen"));
    EXPECT_TRUE(cap.has_event("watchdog.version_mismatch"));
    EXPECT_TRUE(cap.has_event("watchdog.rollback"));
    EXPECT_EQ(runner->calls.size(), 1u);
    EXPECT_EQ(exits, std::vector<int>{42});
}

// ---------------------------------------------------------------------------------------
// Heartbeat bridge and the watchdog service

TEST(WatchdogBridge, OnlyHeartbeatResponsesSignal) {
    int signals = 0;
    rmm_self_update::WatchdogBridgeDispatcher bridge([&] { ++signals; });
    rmm_base::log::ScopedCapture capture;
    for (const char* type : {"heartbeat_ack", "response", "update_offer", "heartbeat_response"})
        bridge.dispatch(type);
    EXPECT_EQ(signals, 1);
    EXPECT_EQ(capture.with_event("watchdog.signal_healthy_from_heartbeat").size(), 1u);

    capture.clear();
    rmm_self_update::WatchdogBridgeDispatcher unarmed;
    unarmed.dispatch("heartbeat_response");
    EXPECT_TRUE(capture.records().empty());
}

namespace {

struct ServiceRun {
    WatchdogOptions options;
    std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();
    explicit ServiceRun(const TempDir& t) {
        options.state_dir = t.path;
        options.watchdog_dir = t.path / "watchdog";
        options.running_version = "1.0.75";
        options.runner = runner;
        options.exit_fn = [](int) {};
    }
};

}  // namespace

TEST(WatchdogService, SignalsTakenBeforeStartReachTheSupervisorArmedLater) {
    TempDir t;
    ASSERT_TRUE(marker::MarkerStore(t.path / "watchdog")
                    .write({"2026-01-01T00:00:00+00:00", "1.0.75", "1.0.74"}));
    ServiceRun run(t);
    rmm_base::log::ScopedCapture cap;
    auto runtime = make_runtime();
    runtime->block_on([&]() -> boost::asio::awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        WatchdogService service(ex, run.options);
        // Wired before the start, as the daemon's wiring list does.
        const WatchdogSignals signals = service.signals();
        rmm_self_update::WatchdogBridgeDispatcher bridge(signals);
        EXPECT_FALSE(service.signal_healthy());
        EXPECT_FALSE(signals.signal_error());
        bridge.dispatch("heartbeat_response");
        EXPECT_FALSE(cap.has_event("watchdog.signal_healthy_from_heartbeat"));

        auto started = co_await service.start();
        EXPECT_TRUE(started);
        EXPECT_TRUE(service.armed());
        EXPECT_TRUE(service.signal_healthy());
        EXPECT_TRUE(service.signal_error());
        EXPECT_TRUE(service.frozen() && !service.frozen()->frozen);
        bridge.dispatch("heartbeat_response");
        for (int i = 0; i < 500 && fs::exists(t.path / "watchdog" / "install-pending"); ++i)
            co_await rt::sleep(10ms);
        co_await service.stop(5s);
        EXPECT_FALSE(service.armed());
        EXPECT_FALSE(signals.signal_healthy());
    }());
    EXPECT_EQ(cap.with_event("watchdog.signal_healthy_from_heartbeat").size(), 1u);
    EXPECT_TRUE(cap.has_event("watchdog.healthy"));
    EXPECT_FALSE(fs::exists(t.path / "watchdog" / "install-pending"));
    EXPECT_TRUE(run.runner->calls.empty());
}

TEST(WatchdogService, NothingOnProbationLeavesTheSignalsEmpty) {
    TempDir t;
    ServiceRun run(t);
    rmm_base::log::ScopedCapture cap;
    auto runtime = make_runtime();
    runtime->block_on([&]() -> boost::asio::awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        WatchdogService service(ex, run.options);
        rmm_self_update::WatchdogBridgeDispatcher bridge(service.signals());
        auto started = co_await service.start();
        EXPECT_TRUE(started);
        EXPECT_FALSE(service.armed());
        // Today's contract for the daemon's consumers: no function when not armed.
        EXPECT_FALSE(service.signal_healthy());
        EXPECT_FALSE(service.signal_error());
        EXPECT_FALSE(service.signals().signal_healthy());
        bridge.dispatch("heartbeat_response");
        co_await service.stop(5s);
    }());
    EXPECT_FALSE(cap.has_event("watchdog.signal_healthy_from_heartbeat"));
    EXPECT_FALSE(cap.has_event("watchdog.arm"));
}

TEST(WatchdogService, StopEndsAnArmedSupervisorWithoutRollingBack) {
    TempDir t;
    ASSERT_TRUE(marker::MarkerStore(t.path / "watchdog")
                    .write({"2026-01-01T00:00:00+00:00", "1.0.75", "1.0.74"}));
    ServiceRun run(t);
    rmm_base::log::ScopedCapture cap;
    auto runtime = make_runtime();
    runtime->block_on([&]() -> boost::asio::awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        WatchdogService service(ex, run.options);
        auto started = co_await service.start();
        EXPECT_TRUE(started);
        EXPECT_TRUE(service.armed());
        // Signals taken while armed go nowhere once the service stopped.
        auto error = service.signal_error();
        co_await service.stop(5s);
        error();
        co_await rt::sleep(20ms);
    }());
    EXPECT_TRUE(cap.has_event("watchdog.shutdown"));
    EXPECT_FALSE(cap.has_event("watchdog.error"));
    EXPECT_TRUE(run.runner->calls.empty());
    EXPECT_TRUE(fs::exists(t.path / "watchdog" / "install-pending"));
}
