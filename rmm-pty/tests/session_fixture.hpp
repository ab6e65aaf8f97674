// Real terminal sessions for the tests: the test binary re-executes itself in a private
// mount namespace (overlay over /etc, tmpfs over /home and /var/mail, an account made by
// useradd), control groups in a prepared directory, a sink that records what it is given.
#pragma once

#include <rmm_pty/commands.hpp>
#include <rmm_pty/manager.hpp>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>

#include <rmm_base/log.hpp>
#include <rmm_base/rt.hpp>
#include <rmm_base/sandbox/policy.hpp>
#include <rmm_testing/eventually.hpp>
#include <rmm_testing/mount_ns.hpp>
#include <rmm_testing/processes.hpp>

namespace pty_test {

namespace fs = std::filesystem;
namespace rt = rmm_base::rt;
using namespace std::chrono_literals;
using rmm_common::error::RmmError;
using rmm_pty::session::InputOutcome;
using rmm_pty::session::Session;
using rmm_pty::session::SessionContext;
using rmm_pty::types::SessionId;
using rmm_pty::types::SessionSpec;

constexpr const char* kNsVar = "RMM_PTY_TEST_NS";
constexpr const char* kAccount = "vterm";
constexpr uid_t kAccountUid = 4801;

// Before any thread exists: continue inside a private mount namespace.
inline const int kReexec = (rmm_testing::reexec_in_private_mount_ns(kNsVar), 0);

inline std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

// What a session told its sink.
class RecordingSink final : public rmm_pty::session::OutputSink {
  public:
    struct Exit {
        rmm_pty::session::TerminalExitInfo info;
        std::string output_before;  // all output sent before the exit
        std::chrono::steady_clock::time_point sent_at;
    };
    boost::asio::awaitable<tl::expected<void, RmmError>> send_output(
        const SessionId&, std::uint64_t seq, std::string_view bytes) override {
        auto delay = output_delay_.load();
        {
            std::lock_guard lk(mu_);
            if (watched_ && watched_->is_cancelled()) ++handed_after_cancel_;
            if (!slow_needle_.empty() && bytes.find(slow_needle_) == std::string_view::npos)
                delay = std::chrono::milliseconds(0);
        }
        std::function<bool()> release;
        if (delay.count() > 0) {
            std::lock_guard lk(mu_);
            release = release_slow_;
        }
        if (delay.count() > 0) {
            const std::string copy(bytes);  // the reader's buffer is its own again after a wait
            const auto give_up = std::chrono::steady_clock::now() + 120s;
            while (release && !release() && std::chrono::steady_clock::now() < give_up)
                co_await rt::sleep(5ms);
            co_await rt::sleep(delay);
            record_output(seq, copy);
        } else {
            record_output(seq, bytes);
        }
        co_return tl::expected<void, RmmError>{};
    }
    boost::asio::awaitable<tl::expected<void, RmmError>> send_cast_upload(
        const SessionId& id, std::string shell, std::string started_at, std::string ended_at,
        std::string content) override {
        if (const auto delay = upload_delay_.load(); delay.count() > 0) co_await rt::sleep(delay);
        auto base = OutputSink::send_cast_upload(id, std::move(shell), std::move(started_at),
                                                 std::move(ended_at), std::move(content));
        co_return co_await std::move(base);
    }
    // Every output chunk takes this long to be accepted (a slow link).
    // With a needle, only the chunks holding it are slow.
    // With `release`, a slow chunk is first held until it says so (bounded at 120 s).
    void set_output_delay(std::chrono::milliseconds d, std::string needle = {},
                          std::function<bool()> release = {}) {
        std::lock_guard lk(mu_);
        slow_needle_ = std::move(needle);
        release_slow_ = std::move(release);
        output_delay_.store(d);
    }
    // From now on, counts the chunks handed over once `token` is cancelled.
    void watch_token(rmm_base::rt::CancellationToken token) {
        std::lock_guard lk(mu_);
        watched_ = std::move(token);
    }
    std::size_t handed_after_cancel() const {
        std::lock_guard lk(mu_);
        return handed_after_cancel_;
    }
    // Every recording upload takes this long (the ended session is held that long).
    void set_upload_delay(std::chrono::milliseconds d) { upload_delay_.store(d); }
    void record_output(std::uint64_t seq, std::string_view bytes) {
        std::lock_guard lk(mu_);
        seqs_.push_back(seq);
        text_.append(bytes);
        largest_chunk_ = std::max(largest_chunk_, bytes.size());
    }
    boost::asio::awaitable<tl::expected<void, RmmError>> send_exit(
        rmm_pty::session::TerminalExitInfo info) override {
        std::lock_guard lk(mu_);
        exits_.push_back({std::move(info), text_, std::chrono::steady_clock::now()});
        co_return tl::expected<void, RmmError>{};
    }
    std::string text() const {
        std::lock_guard lk(mu_);
        return text_;
    }
    std::vector<std::uint64_t> seqs() const {
        std::lock_guard lk(mu_);
        return seqs_;
    }
    std::size_t largest_chunk() const {
        std::lock_guard lk(mu_);
        return largest_chunk_;
    }
    std::vector<Exit> exits() const {
        std::lock_guard lk(mu_);
        return exits_;
    }
    bool saw(const std::string& needle, std::chrono::milliseconds limit = 15s) const {
        return rmm_testing::eventually([&] { return text().find(needle) != std::string::npos; },
                                       limit);
    }

  private:
    std::atomic<std::chrono::milliseconds> output_delay_{std::chrono::milliseconds(0)};
    std::atomic<std::chrono::milliseconds> upload_delay_{std::chrono::milliseconds(0)};
    mutable std::mutex mu_;
    std::string slow_needle_;
    std::function<bool()> release_slow_;
    std::vector<std::uint64_t> seqs_;
    std::string text_;
    std::size_t largest_chunk_ = 0;
    std::vector<Exit> exits_;
    std::optional<rmm_base::rt::CancellationToken> watched_;
    std::size_t handed_after_cancel_ = 0;
};

class PtyWorld : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (::getuid() != 0 || ::getenv(kNsVar) == nullptr) return;
        char tmpl[] = "/tmp/pty-test-XXXXXX";
        work_ = ::mkdtemp(tmpl);
        fs::create_directories(work_ / "ovl");
        bool ok = ::mount("tmpfs", (work_ / "ovl").c_str(), "tmpfs", 0, "mode=0755") == 0;
        fs::create_directories(work_ / "ovl" / "up");
        fs::create_directories(work_ / "ovl" / "work");
        const std::string opts = "lowerdir=/etc,upperdir=" + (work_ / "ovl" / "up").string() +
                                 ",workdir=" + (work_ / "ovl" / "work").string();
        ok = ok && ::mount("overlay", "/etc", "overlay", 0, opts.c_str()) == 0;
        ok = ok && rmm_testing::mount_fresh_tmpfs("/home") == 0;
        // Root's shells start from a clean home, not the host's start-up files.
        ok = ok && rmm_testing::mount_fresh_tmpfs("/root", "mode=0700") == 0;
        fs::create_directories("/var/mail");
        ok = ok && rmm_testing::mount_fresh_tmpfs("/var/mail") == 0;
        ok = ok && std::system(("/usr/sbin/useradd -m -u " + std::to_string(kAccountUid) +
                                " -s /bin/bash " + kAccount + " >/dev/null 2>&1")
                                   .c_str()) == 0;
        ready_ = ok;
    }
    static void TearDownTestSuite() {
        if (work_.empty()) return;
        // The namespace's mounts go first; the work directory lies on the host's /tmp.
        ::umount2("/etc", MNT_DETACH);
        ::umount2((work_ / "ovl").c_str(), MNT_DETACH);
        std::error_code ec;
        fs::remove_all(work_, ec);
    }

    void SetUp() override {
        if (!ready_) {
            GTEST_SKIP() << rmm_testing::mount_ns_unavailable().value_or(
                "the private mounts of this test could not be set up");
        }
        runtime_ = std::move(*rt::Runtime::create({4, 8}));
        auto p = rmm_base::sandbox::policy::parse_policy(
            rmm_base::sandbox::policy::builtin_policy_yaml());
        ASSERT_TRUE(p);
        policy_ = p->execution;
        policy_.default_user = "root";
        policy_.allow_root = true;
        sink_ = std::make_shared<RecordingSink>();
        manager_ = rmm_pty::manager::SessionManager::make(10);
    }
    void TearDown() override {
        if (manager_) {
            for (const auto& id : opened_) (void)manager_->close(SessionId(id));
            rmm_testing::eventually([&] { return manager_->active_count() == 0; }, 10s);
        }
        runtime_.reset();
    }

    fs::path transcripts() const { return work_ / "transcripts"; }
    fs::path cgroup_root() const { return work_ / "cg"; }
    fs::path recording(const std::string& id) const {
        return transcripts() / "terminals" / (id + ".cast");
    }
    fs::path scope_dir(const std::string& id) const {
        return cgroup_root() / "veltrane-terminals.slice" / ("execution-terminal-" + id + ".scope");
    }
    // The files a control group offers (no cgroup controllers here).
    void prepare_scope(const std::string& id) const {
        fs::create_directories(scope_dir(id));
        for (const char* f : {"memory.max", "cpu.max", "pids.max", "cgroup.procs"})
            std::ofstream(scope_dir(id) / f) << "";
    }

    SessionContext context() {
        SessionContext ctx;
        ctx.transcripts_root = transcripts();
        ctx.cgroup_root = cgroup_root();
        ctx.policy = std::make_shared<const rmm_base::sandbox::types::ExecutionPolicy>(policy_);
        ctx.sink = sink_;
        ctx.selinux = {work_ / "no-selinux" / "enforce", work_ / "no-selinux" / "exec"};
        ctx.limits = limits_;
        return ctx;
    }

    tl::expected<Session, RmmError> open(const std::string& id, const std::string& user = "",
                                         std::uint16_t cols = 80, std::uint16_t rows = 24,
                                         bool prepare = true) {
        if (prepare) prepare_scope(id);
        SessionSpec spec;
        spec.session_id = SessionId(id);
        spec.user = user.empty() ? policy_.default_user : user;
        spec.cols = cols;
        spec.rows = rows;
        opened_.push_back(id);
        return runtime_->block_on(manager_->open(std::move(spec), context()));
    }
    tl::expected<InputOutcome, RmmError> input(const std::string& id, std::string bytes) {
        return runtime_->block_on(manager_->input(SessionId(id), std::move(bytes)));
    }
    tl::expected<void, RmmError> resize(const std::string& id, std::uint16_t c, std::uint16_t r) {
        return runtime_->block_on(manager_->resize(SessionId(id), c, r));
    }
    // Waits until the shell's terminal is in the given echo/canonical mode.
    bool wait_mode(const Session& s, bool echo, bool canonical) const {
        return rmm_testing::eventually(
            [&] {
                struct termios tio {};
                if (::tcgetattr(s.inner()->master.get(), &tio) != 0) return false;
                return ((tio.c_lflag & ECHO) != 0) == echo &&
                       ((tio.c_lflag & ICANON) != 0) == canonical;
            },
            15s);
    }
    // Waits until the shell is at its prompt (readline: no echo, not canonical).
    bool at_prompt(const Session& s) const { return wait_mode(s, false, false); }

    static std::string uuid(int n) {
        char id[40];
        std::snprintf(id, sizeof id, "6c1a2b3c-4d5e-4f60-8a7b-%012d", n);
        return id;
    }

    static inline fs::path work_;
    static inline bool ready_ = false;
    std::unique_ptr<rt::Runtime> runtime_;
    rmm_base::sandbox::types::ExecutionPolicy policy_;
    rmm_pty::session::SessionLimits limits_;
    std::shared_ptr<RecordingSink> sink_;
    std::shared_ptr<rmm_pty::manager::SessionManager> manager_;
    std::vector<std::string> opened_;
};

}  // namespace pty_test
