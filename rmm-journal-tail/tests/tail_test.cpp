// Tails through the start and stop handlers against real programs: journald and journalctl in
// a private mount namespace of this test process (tmpfs over /run and /var/log, a volatile
// journald.conf drop-in under that /run), the real `tail -F`, and stub
// `journalctl` and `docker` programs where the real ones cannot answer (no unit carries
// _SYSTEMD_UNIT without a service manager; no container engine here).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/magic.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <rmm_agent_api/time_source.hpp>
#include <rmm_base/log.hpp>
#include <rmm_base/log_budget.hpp>
#include <rmm_base/rt.hpp>
#include <rmm_base/text.hpp>
#include <rmm_nats_transport/client.hpp>
#include <rmm_platform_linux/host_lookups.hpp>
#include <rmm_platform_linux/log_sources.hpp>
#include <rmm_protocol/agent_event.hpp>
#include <rmm_protocol/codec.hpp>
#include <rmm_testing/eventually.hpp>
#include <rmm_testing/fake_nats_ws.hpp>
#include <rmm_testing/mount_ns.hpp>
#include <rmm_testing/processes.hpp>

#include "rmm_journal_tail/journal_tail.hpp"

namespace fs = std::filesystem;
namespace jt = rmm_journal_tail;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using rmm_protocol::JournalLineEvent;

constexpr std::int32_t kCompleted = static_cast<std::int32_t>(rmm_protocol::ReplyStatus::Completed);
constexpr std::int32_t kRejected = static_cast<std::int32_t>(rmm_protocol::ReplyStatus::Rejected);

extern char** environ;

namespace {

std::string g_skip;
std::string g_setup_error;
pid_t g_journald = -1;
fs::path g_work;  // tmpfs: stubs and their logs
std::string g_host_path;

bool sh(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

void write_file(const fs::path& p, const std::string& content, mode_t mode = 0644) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    ::chmod(p.c_str(), mode);
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The children of this process other than journald (alive or not yet reaped).
std::vector<std::string> stray_children() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat =
            rmm_testing::read_proc_file((e.path() / "stat").string()).value_or("");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid != ::getpid() || std::stoi(name) == g_journald) continue;
        out.push_back(stat.substr(stat.find('(') + 1, close - stat.find('(') - 1) + ":" + state);
    }
    return out;
}

// One entry sent over journald's native protocol, with a binary MESSAGE.
bool send_native(const std::string& identifier, const std::string& message_bytes) {
    std::string payload = "SYSLOG_IDENTIFIER=" + identifier + "\nPRIORITY=4\nMESSAGE\n";
    std::uint64_t len = message_bytes.size();
    for (int i = 0; i < 8; ++i) payload.push_back(static_cast<char>((len >> (8 * i)) & 0xFF));
    payload += message_bytes + "\n";
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, "/run/systemd/journal/socket");
    const auto sent = ::sendto(fd, payload.data(), payload.size(), 0,
                               reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::close(fd);
    return sent == static_cast<ssize_t>(payload.size());
}

// Records the journal-line events; like the link, it refuses a payload over its limit.
class RecordingPublisher final : public rmm_agent_api::EventPublisher {
  public:
    asio::awaitable<tl::expected<void, rmm_agent_api::PublishError>> publish(
        std::string subject, rmm_agent_api::Bytes payload) override {
        ++attempts_;
        if (static_cast<std::int64_t>(payload.size()) > limit_)
            co_return tl::unexpected(rmm_agent_api::PublishError{"maximum payload exceeded"});
        auto env = rmm_protocol::codec::decode<rmm_protocol::AgentEvent>(payload);
        std::lock_guard lk(mu_);
        if (env && env->event)
            if (const auto* ev = std::get_if<JournalLineEvent>(&*env->event)) {
                lines_.emplace_back(std::move(subject), *ev);
                sizes_.push_back(payload.size());
            }
        co_return tl::expected<void, rmm_agent_api::PublishError>{};
    }
    std::int64_t max_payload() const override { return limit_; }
    void set_max_payload(std::int64_t limit) { limit_ = limit; }
    // Publications offered, taken or refused.
    std::size_t attempts() const { return attempts_; }

    // The payload sizes of the events on `follow_id`, in order.
    std::vector<std::size_t> sizes_on(const std::string& follow_id) const {
        std::lock_guard lk(mu_);
        std::vector<std::size_t> out;
        for (std::size_t i = 0; i < lines_.size(); ++i)
            if (lines_[i].first == "tenant.t1.agent.a1.event.journal_line." + follow_id)
                out.push_back(sizes_[i]);
        return out;
    }

    std::vector<JournalLineEvent> on(const std::string& follow_id) const {
        std::lock_guard lk(mu_);
        std::vector<JournalLineEvent> out;
        for (const auto& [subject, ev] : lines_)
            if (subject == "tenant.t1.agent.a1.event.journal_line." + follow_id) out.push_back(ev);
        return out;
    }
    std::optional<JournalLineEvent> find(const std::string& follow_id,
                                         const std::string& message) const {
        for (auto& ev : on(follow_id))
            if (ev.message == message) return ev;
        return std::nullopt;
    }
    std::size_t total() const {
        std::lock_guard lk(mu_);
        return lines_.size();
    }

  private:
    std::atomic<std::int64_t> limit_{1 << 20};
    std::atomic<std::size_t> attempts_{0};
    mutable std::mutex mu_;
    std::vector<std::pair<std::string, JournalLineEvent>> lines_;
    std::vector<std::size_t> sizes_;
};

// The link as the daemon has it: a NATS client, with the payload limit its server announced.
class ClientPublisher final : public rmm_agent_api::EventPublisher {
  public:
    explicit ClientPublisher(rmm_nats_transport::NatsClient client) : client_(std::move(client)) {}
    asio::awaitable<tl::expected<void, rmm_agent_api::PublishError>> publish(
        std::string subject, rmm_agent_api::Bytes payload) override {
        auto op = client_.publish_raw(std::move(subject), std::move(payload));
        auto sent = co_await std::move(op);
        if (!sent) co_return tl::unexpected(rmm_agent_api::PublishError{sent.error().to_string()});
        co_return tl::expected<void, rmm_agent_api::PublishError>{};
    }
    std::int64_t max_payload() const override { return client_.max_payload(); }

  private:
    rmm_nats_transport::NatsClient client_;
};

class JournalTail : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (::geteuid() != 0) {
            g_skip = rmm_testing::mount_ns_failure_reason(EPERM);
            return;
        }
        if (!valid_machine_id(read_file("/etc/machine-id")) && !fs::exists("/etc/machine-id")) {
            g_skip = "journald needs a machine id and /etc/machine-id is missing";
            return;
        }
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            g_skip = rmm_testing::mount_ns_failure_reason(errno);
            return;
        }
        // Everything journald and the tests write lies on tmpfs mounts of this namespace:
        // a fresh /run (whatever the host's holds), /var/log, and the work directory in /run.
        for (const char* dir : {"/run", "/var/log"}) {
            if (rmm_testing::mount_fresh_tmpfs(dir) != 0) {
                g_setup_error = std::string("tmpfs over ") + dir + ": " + std::strerror(errno);
                return;
            }
        }
        // journald reads its cgroup on start and exits where no cgroup file system is mounted
        // (a chroot with a fresh /sys): one is mounted in this namespace.
        struct statfs cg {};
        if (::statfs("/sys/fs/cgroup", &cg) != 0 ||
            (cg.f_type != CGROUP2_SUPER_MAGIC && cg.f_type != TMPFS_MAGIC)) {
            if (::mount("cgroup2", "/sys/fs/cgroup", "cgroup2", 0, nullptr) != 0) {
                g_setup_error = std::string("cgroup2 on /sys/fs/cgroup: ") + std::strerror(errno);
                return;
            }
        }
        g_work = "/run/journal-tail-test";
        for (const char* dir : {"/run/systemd/journald.conf.d", "/run/log", "/var/log/journal",
                                "/run/journal-tail-test/bin"})
            fs::create_directories(dir);
        // A drop-in sorts after the host's own ones; the host's journald.conf stays as it is.
        write_file("/run/systemd/journald.conf.d/zzz-tail-test.conf",
                   "[Journal]\nStorage=volatile\nReadKMsg=no\n");
        // journald files its entries under the machine id; an empty or uninitialised one (a
        // fresh root file system) gets a made-up id for this namespace.
        if (!valid_machine_id(read_file("/etc/machine-id"))) {
            write_file(g_work / "machine-id", "0123456789abcdef0123456789abcdef\n", 0444);
            if (::mount((g_work / "machine-id").c_str(), "/etc/machine-id", nullptr, MS_BIND,
                        nullptr) != 0) {
                g_setup_error = std::string("bind over /etc/machine-id: ") + std::strerror(errno);
                return;
            }
        }
        const char* argv[] = {"/lib/systemd/systemd-journald", nullptr};
        const std::string journald_log = (g_work / "journald.log").string();
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, journald_log.c_str(), O_WRONLY | O_CREAT, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        // Its own messages (why it exits, say) go to its log file, not to the kernel's.
        std::vector<std::string> env_text = {"SYSTEMD_LOG_TARGET=console"};
        for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        const int rc = ::posix_spawn(&g_journald, argv[0], &fa, nullptr, const_cast<char**>(argv),
                                     envp.data());
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) {
            g_setup_error = "systemd-journald did not start";
            return;
        }
        if (!rmm_testing::eventually([] { return fs::exists("/run/systemd/journal/socket"); },
                                     10s)) {
            g_setup_error = "journald socket did not appear\n" + journal_state();
            return;
        }
        g_host_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/sbin:/usr/bin:/sbin:/bin";
    }

    static void TearDownTestSuite() {
        if (g_journald > 0) {
            ::kill(g_journald, SIGKILL);
            ::waitpid(g_journald, nullptr, 0);
            g_journald = -1;
        }
        // The tmpfs mounts end with this process's namespace.
    }

    static bool valid_machine_id(const std::string& text) {
        const auto end = text.find_first_not_of("0123456789abcdef");
        return end == 32 || (end == std::string::npos && text.size() == 32);
    }

    // journald's own output and its journal files, for a failure message.
    static std::string journal_state() {
        std::string out =
            "--- journald\n" + read_file(g_work / "journald.log") + "--- /run/log/journal\n";
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator("/run/log/journal", ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
            out += it->path().string() + "\n";
        return out;
    }

    void SetUp() override {
        if (!g_skip.empty()) GTEST_SKIP() << g_skip;
        ASSERT_EQ(g_setup_error, "") << g_setup_error;
        auto rt = rmm_base::rt::Runtime::create();
        ASSERT_TRUE(rt);
        rt_ = std::move(*rt);
        use_stubs(false);
    }

    void TearDown() override {
        for (const auto& id : started_) (void)stop(id);
        if (rt_) {
            EXPECT_TRUE(rmm_testing::eventually([] { return stray_children().empty(); }, 10s));
        }
        ::setenv("PATH", g_host_path.c_str(), 1);
    }

    // With stubs: the stub directory first on PATH (stub journalctl and docker).
    static void use_stubs(bool on) {
        const std::string path = on ? (g_work / "bin").string() + ":" + g_host_path : g_host_path;
        ::setenv("PATH", path.c_str(), 1);
    }

    // The host's allow-list and container listing, as the daemon gives them.
    static jt::LogSourceLookups host_sources() {
        namespace ls = rmm_platform_linux::log_sources;
        return {.allowlist_path = ls::resolve_allowlist_path,
                .allowlist_label = ls::allowlist_label,
                .valid_container_ref = ls::is_valid_container_ref,
                .container_running = [](std::string_view ref) {
                    return rmm_platform_linux::host_lookups::container_running(
                        rmm_platform_linux::HostContext{}, ref);
                }};
    }

    void make_handlers(std::chrono::steady_clock::duration lifetime = 600s,
                       jt::LogSourceLookups sources = host_sources()) {
        jt::JournalTailConfig config;
        config.link = std::make_shared<rmm_agent_api::LinkSlot>();
        std::shared_ptr<rmm_agent_api::EventPublisher> transport = publisher_;
        if (link_transport_) transport = link_transport_;
        config.link->set(std::make_shared<rmm_agent_api::LinkPublisher>(transport, subjects_));
        config.lifetime = lifetime;
        config.sources = std::move(sources);
        tails_ = jt::register_handlers(handlers_, std::move(config));
    }

    rmm_protocol::CommandReply run(rmm_protocol::command_envelope::Command command) {
        if (!tails_) make_handlers();
        rmm_protocol::CommandEnvelope env;
        env.correlation_id = "corr-" + std::to_string(++n_);
        const std::uint32_t tag =
            std::holds_alternative<rmm_protocol::JournalTailStartCommand>(command) ? 904 : 905;
        env.command = std::move(command);
        auto body = [this, &env, tag]() -> asio::awaitable<rmm_protocol::CommandReply> {
            auto ex = co_await asio::this_coro::executor;
            RecordingPublisher unused;
            rmm_agent_api::CommandContext ctx{env, ex, unused, subjects_, clock_};
            const auto* h = handlers_.find(tag);
            auto op = (*h)(ctx);
            auto reply = co_await std::move(op);
            co_return reply;
        };
        auto op = body();
        return rt_->block_on(std::move(op));
    }

    rmm_protocol::CommandReply start(const std::string& follow_id, std::int32_t kind = 0,
                                     const std::string& ref = "", const std::string& unit = "",
                                     std::uint32_t priority = 0, std::uint32_t max_lines = 0) {
        rmm_protocol::JournalTailStartCommand cmd;
        cmd.follow_id = follow_id;
        cmd.unit_name = unit;
        cmd.max_lines = max_lines;
        cmd.priority_max = priority;
        cmd.source_kind = kind;
        cmd.source_ref = ref;
        auto reply = run(cmd);
        if (reply.status == kCompleted)
            started_.insert(std::string(rmm_base::text::trim(follow_id)));
        return reply;
    }
    rmm_protocol::CommandReply stop(const std::string& follow_id) {
        return run(rmm_protocol::JournalTailStopCommand{follow_id});
    }

    // Waits until the tail task under `follow_id` has logged its end.
    bool terminated(const rmm_base::log::ScopedCapture& logs, const std::string& follow_id,
                    std::size_t times = 1) {
        return rmm_testing::eventually(
            [&] {
                std::size_t n = 0;
                for (const auto& r : logs.with_event("nats.cmd.journal_tail.terminated"))
                    n += r.field("follow_id") == follow_id ? 1 : 0;
                return n >= times;
            },
            15s);
    }

    std::unique_ptr<rmm_base::rt::Runtime> rt_;
    rmm_agent_api::HandlerRegistry handlers_;
    std::shared_ptr<jt::JournalTailRegistry> tails_;
    std::shared_ptr<RecordingPublisher> publisher_ = std::make_shared<RecordingPublisher>();
    // When set, the tails publish through it instead.
    std::shared_ptr<rmm_agent_api::EventPublisher> link_transport_;
    rmm_agent_api::Subjects subjects_{"t1", "a1"};
    rmm_agent_api::ManualClock clock_{std::chrono::system_clock::now()};
    std::set<std::string> started_;
    int n_ = 0;
};

// A stub journalctl that records its arguments (one per line, then "--") and stays.
void stub_journalctl(const fs::path& log) {
    write_file(g_work / "bin" / "journalctl",
               "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> " + log.string() +
                   "\necho -- >> " + log.string() + "\nexec sleep 1000\n",
               0755);
}

std::string args_text(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) out += a + "\n";
    return out + "--\n";
}

// What was logged of the tail `follow_id`, for a failure message.
std::string records_of(const rmm_base::log::ScopedCapture& logs, const std::string& follow_id) {
    std::string out = "--- records of " + follow_id + "\n";
    for (const auto& r : logs.records()) {
        if (r.field("follow_id") != follow_id) continue;
        for (const auto& [name, value] : r.fields) out += name + "=" + value + " ";
        out += "\n";
    }
    return out;
}

}  // namespace

TEST_F(JournalTail, FollowsTheRealJournalWithPrioritiesBytesAndFallbacks) {
    rmm_base::log::ScopedCapture logs;
    auto reply = start("  jf  ");
    ASSERT_EQ(reply.status, kCompleted) << reply.error_message;
    EXPECT_EQ(reply.correlation_id, "corr-1");
    EXPECT_EQ(reply.result_json, "");
    auto bounded = start("jp", 0, "", "", 3);
    ASSERT_EQ(bounded.status, kCompleted);
    // The real journal under load may take long to hand a record on: each wait is for its
    // record, bounded far beyond any delay of a busy machine. journalctl has started following
    // once the journal's own backlog shows.
    ASSERT_TRUE(rmm_testing::eventually([&] { return !publisher_->on("jf").empty(); }, 120s))
        << journal_state() << records_of(logs, "jf");

    ASSERT_TRUE(sh("echo tail-notice | systemd-cat -t tailtest -p notice"));
    ASSERT_TRUE(sh("echo tail-err | systemd-cat -t tailtest -p err"));
    // "-p 3": the error is shown, the notice before it is not.
    ASSERT_TRUE(rmm_testing::eventually(
        [&] { return publisher_->find("jp", "tail-err").has_value(); }, 120s));
    EXPECT_FALSE(publisher_->find("jp", "tail-notice"));
    for (const auto& ev : publisher_->on("jp"))
        EXPECT_TRUE(ev.priority == "emerg" || ev.priority == "alert" || ev.priority == "crit" ||
                    ev.priority == "err")
            << ev.priority;
    EXPECT_EQ(stop("jp").status, kCompleted);

    ASSERT_TRUE(sh("printf 'MESSAGE=tail-no-priority\\n' | logger --journald"));
    ASSERT_TRUE(send_native("bintest", std::string("bin \xff\x01 end")));
    ASSERT_TRUE(rmm_testing::eventually(
        [&] { return publisher_->find("jf", "bin \xEF\xBF\xBD\x01 end").has_value(); }, 120s));

    auto notice = publisher_->find("jf", "tail-notice");
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->priority, "notice");
    EXPECT_EQ(notice->unit, "tailtest");  // no unit: the syslog identifier
    EXPECT_EQ(notice->follow_id, "jf");
    ASSERT_TRUE(notice->timestamp);
    EXPECT_GT(notice->timestamp->seconds, 1'600'000'000);
    EXPECT_EQ(notice->timestamp->nanos % 1000, 0);
    auto err = publisher_->find("jf", "tail-err");
    ASSERT_TRUE(err);
    EXPECT_EQ(err->priority, "err");
    auto plain = publisher_->find("jf", "tail-no-priority");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->priority, "info");
    EXPECT_EQ(plain->unit, "logger");
    auto bin = publisher_->find("jf", "bin \xEF\xBF\xBD\x01 end");
    ASSERT_TRUE(bin);
    EXPECT_EQ(bin->unit, "bintest");
    EXPECT_EQ(bin->priority, "warning");

    // The padded id was registered trimmed: a padded stop misses, the plain one ends it.
    EXPECT_EQ(stop("  jf  ").error_code, "NOT_FOUND");
    auto stopped = stop("jf");
    EXPECT_EQ(stopped.status, kCompleted);
    EXPECT_EQ(stopped.result_json, "");
    ASSERT_TRUE(terminated(logs, "jf"));
    std::vector<std::string> order;
    for (const auto& r : logs.records())
        if (r.field("follow_id") == "jf") order.push_back(r.event());
    // The stop writes its record once it has cancelled the task, which writes "cancelled" and
    // then its end on a thread of its own: the stop's record may come anywhere after the start,
    // before the task's two records, between them or after both.
    ASSERT_EQ(order.size(), 4u);
    EXPECT_EQ(order.front(), "nats.cmd.journal_tail.start");
    const auto at = [&order](const char* event) {
        return std::find(order.begin(), order.end(), event) - order.begin();
    };
    EXPECT_LT(at("nats.cmd.journal_tail.stop"), 4);
    EXPECT_LT(at("journal_tail.cancelled"), at("nats.cmd.journal_tail.terminated"));
    EXPECT_LT(at("nats.cmd.journal_tail.terminated"), 4);
    auto start_rec = logs.with_event("nats.cmd.journal_tail.start");
    ASSERT_FALSE(start_rec.empty());
    EXPECT_EQ(start_rec[0].field("source_ref"), "");
    EXPECT_EQ(start_rec[0].field("correlation_id"), "corr-1");
    // No line published after the stop's clean-up: a later entry reaches a new tail only.
    const auto published = publisher_->on("jf").size();
    ASSERT_TRUE(sh("echo after-stop | systemd-cat -t tailtest"));
    ASSERT_EQ(start("jz").status, kCompleted);
    ASSERT_TRUE(rmm_testing::eventually(
        [&] { return publisher_->find("jz", "after-stop").has_value(); }, 120s));
    EXPECT_EQ(publisher_->on("jf").size(), published);
}

TEST_F(JournalTail, JournalArgumentsFollowUnitPriorityAndKind) {
    use_stubs(true);
    struct Case {
        std::string unit;
        std::uint32_t priority, max_lines;
        std::int32_t kind;
        std::vector<std::string> args;
    };
    const std::vector<std::string> base = {"-f", "--output=json", "--no-pager", "-n", "100"};
    auto with = [&base](std::vector<std::string> extra) {
        auto out = base;
        out.insert(out.end(), extra.begin(), extra.end());
        return out;
    };
    const std::vector<Case> cases = {
        {"", 0, 5, 0, base},
        {"ssh.service", 3, 0, 1, with({"-u", "ssh.service", "-p", "3"})},
        {"   ", 8, 0, 99, base},
        {" nginx ", 7, 0, 0, with({"-u", " nginx ", "-p", "7"})},
        {"", 1, 0, -4, with({"-p", "1"})},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(i);
        const fs::path log = g_work / ("args-" + std::to_string(i));
        stub_journalctl(log);
        const std::string id = "args-" + std::to_string(i);
        ASSERT_EQ(start(id, c.kind, "", c.unit, c.priority, c.max_lines).status, kCompleted);
        ASSERT_TRUE(rmm_testing::eventually([&] { return read_file(log).ends_with("--\n"); }, 10s));
        EXPECT_EQ(read_file(log), args_text(c.args));
        EXPECT_EQ(stop(id).status, kCompleted);
    }
}

TEST_F(JournalTail, AdmissionTableAndTheStopThenRestartRace) {
    use_stubs(true);
    stub_journalctl(g_work / "admission.log");
    rmm_base::log::ScopedCapture logs;
    struct Step {
        bool is_start;
        std::string id;
        std::string code;  // empty: completed
        std::string message;
    };
    const std::vector<Step> steps = {
        {true, "a", "", ""},
        {true, "b", "", ""},
        {true, "", "VALIDATION_ERROR", "follow_id required"},
        {true, " \t ", "VALIDATION_ERROR", "follow_id required"},
        {true, "a.b", "VALIDATION_ERROR", "follow_id must be a single subject token"},
        {true, "a b", "VALIDATION_ERROR", "follow_id must be a single subject token"},
        {true, "x*", "VALIDATION_ERROR", "follow_id must be a single subject token"},
        {true, ">", "VALIDATION_ERROR", "follow_id must be a single subject token"},
        {true, "ctl\x01", "VALIDATION_ERROR", "follow_id must be a single subject token"},
        {true, " c ", "", ""},
        {true, "a", "ALREADY_RUNNING", "tail with this follow_id already active"},
        {true, "d", "TOO_MANY_TAILS", "agent already running 3 tails (max 3)"},
        {false, " a", "NOT_FOUND", "no active tail with that follow_id"},
        {false, "", "NOT_FOUND", "no active tail with that follow_id"},
        {false, "a", "", ""},
        {false, "a", "NOT_FOUND", "no active tail with that follow_id"},
        {true, "d", "", ""},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE((s.is_start ? "start '" : "stop '") + s.id + "'");
        auto reply = s.is_start ? start(s.id) : stop(s.id);
        if (s.code.empty()) {
            EXPECT_EQ(reply.status, kCompleted) << reply.error_message;
        } else {
            EXPECT_EQ(reply.status, kRejected);
            EXPECT_EQ(reply.error_code, s.code);
            EXPECT_EQ(reply.error_message, s.message);
        }
    }
    EXPECT_EQ(tails_->size(), 3u);

    // Stop and start again under one id before the old task has cleaned up: the old task's
    // clean-up leaves the new entry, which stays counted and stoppable.
    ASSERT_EQ(stop("b").status, kCompleted);
    ASSERT_EQ(start("b").status, kCompleted);
    ASSERT_TRUE(terminated(logs, "b"));
    EXPECT_TRUE(tails_->contains("b"));
    EXPECT_EQ(start("e").error_code, "TOO_MANY_TAILS");
    EXPECT_EQ(stop("b").status, kCompleted);
    ASSERT_TRUE(terminated(logs, "b", 2));
    for (const char* id : {"c", "d"}) EXPECT_EQ(stop(id).status, kCompleted);
    EXPECT_EQ(tails_->size(), 0u);
    // Every stub child was killed and reaped.
    EXPECT_TRUE(rmm_testing::eventually([] { return stray_children().empty(); }, 10s))
        << ::testing::PrintToString(stray_children());
}

TEST_F(JournalTail, LifetimeCapEndsTheTailAndReapsTheChild) {
    use_stubs(true);
    stub_journalctl(g_work / "cap.log");
    make_handlers(1s);
    rmm_base::log::ScopedCapture logs;
    ASSERT_EQ(start("quiet").status, kCompleted);
    ASSERT_TRUE(terminated(logs, "quiet"));
    auto capped = logs.with_event("journal_tail.lifetime_capped");
    ASSERT_EQ(capped.size(), 1u);
    EXPECT_EQ(capped[0].field("secs"), "1");
    EXPECT_EQ(capped[0].level, rmm_base::log::Level::Warn);
    EXPECT_FALSE(tails_->contains("quiet"));
    EXPECT_EQ(stop("quiet").error_code, "NOT_FOUND");
    EXPECT_TRUE(rmm_testing::eventually([] { return stray_children().empty(); }, 10s))
        << ::testing::PrintToString(stray_children());
}

TEST_F(JournalTail, AllowListedFileIsFollowedWithItsLabelAndLongLinesInPieces) {
    rmm_base::log::ScopedCapture logs;
    write_file("/var/log/syslog", "old line\r\nbad \xff byte\n");
    ASSERT_EQ(start("f1", 2, " syslog ").status, kCompleted);
    ASSERT_TRUE(rmm_testing::eventually([&] { return publisher_->on("f1").size() >= 2; }, 10s));
    {
        auto lines = publisher_->on("f1");
        EXPECT_EQ(lines[0].message, "old line");
        EXPECT_EQ(lines[1].message, "bad \xEF\xBF\xBD byte");
        for (const auto& ev : lines) {
            EXPECT_EQ(ev.unit, "System log");
            EXPECT_EQ(ev.priority, "");
            ASSERT_TRUE(ev.timestamp);
            EXPECT_EQ(ev.timestamp->nanos % 1000, 0);
        }
    }
    // A line one event can carry is one event, however long.
    const std::string long_line(100 * 1024, 'x');
    {
        std::ofstream out("/var/log/syslog", std::ios::app | std::ios::binary);
        out << long_line << "\nafter\n";
    }
    ASSERT_TRUE(
        rmm_testing::eventually([&] { return publisher_->find("f1", "after").has_value(); }, 10s));
    auto lines = publisher_->on("f1");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2].message, long_line);

    // Not on the allow-list: accepted, then refused inside the task; nothing published.
    auto refused = start("f2", 2, "/etc/shadow");
    EXPECT_EQ(refused.status, kCompleted);
    ASSERT_TRUE(terminated(logs, "f2"));
    auto rejected = logs.with_event("journal_tail.rejected");
    ASSERT_EQ(rejected.size(), 1u);
    EXPECT_EQ(rejected[0].field("reason"), "file_not_allowlisted");
    EXPECT_EQ(rejected[0].field("source_ref"), "/etc/shadow");
    EXPECT_TRUE(publisher_->on("f2").empty());
    EXPECT_FALSE(tails_->contains("f2"));
}

TEST_F(JournalTail, ContainerMatchesOnlyAListedIdOrNameAndReadsBothStreams) {
    use_stubs(true);
    const fs::path log = g_work / "docker.log";
    write_file(g_work / "bin" / "docker",
               "#!/bin/sh\n"
               "if [ \"$1\" = ps ]; then\n"
               "  echo '{\"ID\":\"abc123def456\",\"Names\":\"web, alias\",\"Image\":\"nginx\"}'\n"
               "  echo 'not json'\n"
               "  exit 0\n"
               "fi\n"
               "echo \"$*\" >> " +
                   log.string() +
                   "\n"
                   "echo out-line\necho err-line >&2\nexec sleep 1000\n",
               0755);
    rmm_base::log::ScopedCapture logs;
    struct Case {
        std::string ref;
        std::string reason;  // empty: followed
    };
    const std::vector<Case> cases = {
        {"web", ""},
        {"abc123def456", ""},
        {"abc123", "docker_container_not_running"},
        {"abc123def456ff", "docker_container_not_running"},
        {"alias", "docker_container_not_running"},
        {"-bad", "docker_ref_invalid"},
        {"a/b", "docker_ref_invalid"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.ref);
        const std::string id = "d" + std::to_string(i);
        ASSERT_EQ(start(id, 3, c.ref).status, kCompleted);
        if (c.reason.empty()) {
            ASSERT_TRUE(rmm_testing::eventually(
                [&] {
                    return publisher_->find(id, "out-line").has_value() &&
                           publisher_->find(id, "err-line").has_value();
                },
                10s));
            for (const auto& ev : publisher_->on(id)) {
                EXPECT_EQ(ev.unit, c.ref);
                EXPECT_EQ(ev.priority, "");
            }
            EXPECT_EQ(stop(id).status, kCompleted);
        } else {
            ASSERT_TRUE(terminated(logs, id));
            bool found = false;
            for (const auto& r : logs.with_event("journal_tail.rejected"))
                found = found || (r.field("follow_id") == id && r.field("reason") == c.reason);
            EXPECT_TRUE(found);
            EXPECT_TRUE(publisher_->on(id).empty());
        }
    }
    EXPECT_EQ(read_file(log), "logs -f --tail 100 web\nlogs -f --tail 100 abc123def456\n");
}

TEST_F(JournalTail, SourceLookupsDecideWhatIsFollowedAndUnsetOnesFindNothing) {
    static const std::string app_log = (g_work / "app.log").string();
    write_file(app_log, "first\n");
    std::mutex mu;
    std::vector<std::string> asked;  // references the container lookup was asked about
    jt::LogSourceLookups fake{
        .allowlist_path = [](std::string_view id) -> std::optional<std::string_view> {
            if (id == "app") return app_log;
            return std::nullopt;
        },
        .allowlist_label = [](std::string_view id) -> std::optional<std::string_view> {
            if (id == "app") return "App log";
            return std::nullopt;
        },
        .valid_container_ref = [](std::string_view ref) { return ref != "bad"; },
        .container_running =
            [&](std::string_view ref) {
                std::lock_guard lk(mu);
                asked.emplace_back(ref);
                return false;
            },
    };
    make_handlers(600s, std::move(fake));
    rmm_base::log::ScopedCapture logs;
    ASSERT_EQ(start("app", 2, "app").status, kCompleted);
    ASSERT_TRUE(
        rmm_testing::eventually([&] { return publisher_->find("app", "first").has_value(); }, 10s));
    for (const auto& ev : publisher_->on("app")) EXPECT_EQ(ev.unit, "App log");
    EXPECT_EQ(stop("app").status, kCompleted);

    // The reasons of the refusals; the container lookup is asked only about a valid reference.
    const auto refused = [&](const std::string& id, std::int32_t kind, const std::string& ref) {
        EXPECT_EQ(start(id, kind, ref).status, kCompleted);
        EXPECT_TRUE(terminated(logs, id));
        for (const auto& r : logs.with_event("journal_tail.rejected"))
            if (r.field("follow_id") == id) return r.field("reason").value_or("");
        return std::string("followed");
    };
    EXPECT_EQ(refused("r1", 2, "syslog"), "file_not_allowlisted");
    EXPECT_EQ(refused("r2", 3, "bad"), "docker_ref_invalid");
    EXPECT_EQ(refused("r3", 3, "web"), "docker_container_not_running");
    {
        std::lock_guard lk(mu);
        EXPECT_EQ(asked, std::vector<std::string>{"web"});
    }

    // Without lookups no file and no container is followed.
    make_handlers(600s, {});
    EXPECT_EQ(refused("u1", 2, "syslog"), "file_not_allowlisted");
    EXPECT_EQ(refused("u2", 3, "web"), "docker_ref_invalid");
    EXPECT_TRUE(publisher_->on("u1").empty());
}

TEST_F(JournalTail, MissingProgramIsASpawnErrorAfterTheReply) {
    ::setenv("PATH", (g_work / "empty").string().c_str(), 1);
    rmm_base::log::ScopedCapture logs;
    ASSERT_EQ(start("gone").status, kCompleted);
    ASSERT_TRUE(terminated(logs, "gone"));
    auto err = logs.with_event("journal_tail.spawn_err");
    ASSERT_EQ(err.size(), 1u);
    EXPECT_EQ(err[0].field("source_kind"), "0");
    EXPECT_FALSE(tails_->contains("gone"));
}

TEST_F(JournalTail, JournalLineOverTheCapIsDroppedAndTheTailGoesOn) {
    use_stubs(true);
    write_file(g_work / "bin" / "journalctl",
               "#!/bin/sh\nprintf '{\"MESSAGE\":\"before\"}\\n'\n"
               "head -c 1100000 /dev/zero | tr '\\0' 'x'\necho\n"
               "printf '{\"MESSAGE\":\"after\",\"PRIORITY\":\"2\"}\\n'\nexec sleep 1000\n",
               0755);
    rmm_base::log::ScopedCapture logs;
    ASSERT_EQ(start("big").status, kCompleted);
    ASSERT_TRUE(
        rmm_testing::eventually([&] { return publisher_->find("big", "after").has_value(); }, 10s));
    auto lines = publisher_->on("big");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].message, "before");
    EXPECT_EQ(lines[1].priority, "crit");
    auto too_long = logs.with_event("journal_tail.line_too_long");
    ASSERT_EQ(too_long.size(), 1u);
    EXPECT_EQ(too_long[0].field("follow_id"), "big");
    EXPECT_EQ(stop("big").status, kCompleted);
}

// Lines one event cannot carry within the link's payload limit: cut between characters into
// events each as large as the limit allows, whether the line is long as read or grows when
// its invalid bytes are replaced.
TEST_F(JournalTail, OnlyALineOneEventCannotCarryIsCutAndThenBetweenCharacters) {
    constexpr std::int64_t kLimit = 20'000;
    publisher_->set_max_payload(kLimit);
    std::string mixed;  // 1, 2, 3 and 4-byte characters: 10 bytes a round
    while (mixed.size() < 50'000) mixed += "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    const std::string invalid(15'000, '\xff');  // 45,000 bytes once replaced
    std::string replaced;
    for (std::size_t i = 0; i < invalid.size(); ++i) replaced += "\xEF\xBF\xBD";
    write_file("/var/log/syslog", "");
    rmm_base::log::ScopedCapture logs;
    ASSERT_EQ(start("cut", 2, "syslog").status, kCompleted);
    {
        std::ofstream out("/var/log/syslog", std::ios::app | std::ios::binary);
        out << mixed << "\n" << invalid << "\nshort\n";
    }
    ASSERT_TRUE(
        rmm_testing::eventually([&] { return publisher_->find("cut", "short").has_value(); }, 10s));
    const auto events = publisher_->on("cut");
    const auto sizes = publisher_->sizes_on("cut");
    ASSERT_EQ(events.size(), sizes.size());
    // The pieces of each line, in order, give the line back; each piece is whole characters,
    // and every piece but a line's last fills the limit, less at most one character and the
    // few bytes a shorter timestamp leaves.
    std::vector<std::string> joined(1);
    std::vector<std::vector<std::size_t>> piece_sizes(1);
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
        const std::string& m = events[i].message;
        EXPECT_TRUE(rmm_base::text::is_utf8(m)) << "piece " << i;
        EXPECT_LE(sizes[i], static_cast<std::size_t>(kLimit));
        joined.back() += m;
        piece_sizes.back().push_back(sizes[i]);
        if (joined.back() == mixed) {
            joined.emplace_back();
            piece_sizes.emplace_back();
        }
    }
    ASSERT_EQ(joined.size(), 2u) << "the first line was not given back whole";
    EXPECT_EQ(joined[1], replaced);
    EXPECT_EQ(events.back().message, "short");
    for (const auto& line : piece_sizes) {
        ASSERT_GE(line.size(), 3u);
        for (std::size_t k = 0; k + 1 < line.size(); ++k)
            EXPECT_GT(line[k], static_cast<std::size_t>(kLimit) - 12) << "piece " << k;
    }
    EXPECT_TRUE(logs.with_event("journal_tail.publish_err").empty());
    EXPECT_EQ(stop("cut").status, kCompleted);
}

// A server announcing a payload limit of 64 bytes, and taking no more: the link keeps that
// limit and writes nothing above it. The tail cuts a long line at its own floor, into events
// of about 1 KiB (not thousands of crumbs of a character), which the link refuses, each
// logged; the link itself is never dropped.
TEST_F(JournalTail, UnderATinyLinkLimitALongLineIsCutAtTheTailsFloorAndRefusedByTheLink) {
    rmm_testing::FakeNatsWs server;
    server.set_announced_max_payload(64);
    rmm_base::log::ScopedCapture logs;
    auto connected = rt_->block_on(
        rmm_nats_transport::NatsClient::connect({server.url(), "t1", "a1", std::nullopt}));
    ASSERT_TRUE(connected) << connected.error().to_string();
    ASSERT_EQ(connected->max_payload(), 64);
    link_transport_ = std::make_shared<ClientPublisher>(std::move(*connected));

    std::string line;  // 1, 2, 3 and 4-byte characters
    while (line.size() < 10'000) line += "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    write_file("/var/log/syslog", "");
    ASSERT_EQ(start("held", 2, "syslog").status, kCompleted);
    {
        std::ofstream out("/var/log/syslog", std::ios::app | std::ios::binary);
        out << line << "\nshort\n";
    }
    // Every event is refused by the link, the short line's last.
    const std::string lead = "nats publish failed: maximum payload exceeded (";
    auto sizes = [&] {
        std::vector<std::size_t> out;
        for (const auto& r : logs.with_event("journal_tail.publish_err")) {
            const std::string error = r.field("error").value_or("");
            if (error.rfind(lead, 0) != 0 || !error.ends_with(" > 64)")) {
                ADD_FAILURE() << error;
                return std::vector<std::size_t>{};
            }
            out.push_back(std::stoul(error.substr(lead.size())));
        }
        return out;
    };
    ASSERT_TRUE(rmm_testing::eventually(
        [&] {
            const auto got = sizes();
            return !got.empty() && got.back() < 200;
        },
        15s));
    const auto refused = sizes();
    // About 10,000 / (1024 less the envelope) pieces, plus the short line.
    EXPECT_GE(refused.size(), 11u);
    EXPECT_LE(refused.size(), 13u);
    // The pieces of the long line (all but its last) fill the tail's floor, less at most one
    // character and the few bytes a shorter timestamp leaves.
    for (std::size_t i = 0; i + 2 < refused.size(); ++i) {
        EXPECT_LE(refused[i], 1024u) << "event " << i;
        EXPECT_GT(refused[i], 1024u - 12) << "event " << i;
    }
    // Nothing over the announced 64 bytes was written, and the link was never dropped.
    EXPECT_TRUE(server.pub_sizes().empty());
    EXPECT_EQ(server.refused(), 0);
    EXPECT_EQ(server.sessions(), 1);
    EXPECT_TRUE(logs.with_event("nats.max_payload.out_of_range").empty());
    EXPECT_EQ(stop("held").status, kCompleted);
}

// The bound on the records of refused publications is one for all tails of a configuration:
// a tail started after another has used part of it gets the rest, not a fresh one; what was
// left out is told when a tail ends.
TEST_F(JournalTail, TailsOneAfterAnotherShareOneBoundOnRefusedPublicationRecords) {
    constexpr std::size_t kBound = rmm_base::log::RecordBudget::Limits{}.records;
    constexpr std::size_t kLines = 20;
    static_assert(kLines < kBound && 2 * kLines > kBound);
    publisher_->set_max_payload(50);  // under any event's size: every event is refused
    std::string lines;
    for (std::size_t i = 0; i < kLines; ++i) lines += "line " + std::to_string(i) + "\n";
    write_file("/var/log/syslog", lines);
    rmm_base::log::ScopedCapture logs;
    const auto refused_records = [&] { return logs.with_event("journal_tail.publish_err").size(); };

    ASSERT_EQ(start("first", 2, "syslog").status, kCompleted);
    ASSERT_TRUE(rmm_testing::eventually([&] { return publisher_->attempts() == kLines; }, 10s));
    ASSERT_EQ(stop("first").status, kCompleted);
    ASSERT_TRUE(terminated(logs, "first"));
    EXPECT_EQ(refused_records(), kLines);
    EXPECT_TRUE(logs.with_event(rmm_base::log::kSuppressedEvent).empty());

    ASSERT_EQ(start("second", 2, "syslog").status, kCompleted);
    ASSERT_TRUE(rmm_testing::eventually([&] { return publisher_->attempts() == 2 * kLines; }, 10s));
    ASSERT_EQ(stop("second").status, kCompleted);
    ASSERT_TRUE(terminated(logs, "second"));
    EXPECT_EQ(refused_records(), kBound);
    const auto told = logs.with_event(rmm_base::log::kSuppressedEvent);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].field("suppressed_event"), "journal_tail.publish_err");
    EXPECT_EQ(told[0].field("count"), std::to_string(2 * kLines - kBound));
    EXPECT_EQ(publisher_->total(), 0u);
}

// Each owner of tails hands them a bound of its own: the tails of a second configuration in
// the same process get the whole bound again, not what the first configuration's tails left.
TEST_F(JournalTail, TailsOfAnotherConfigurationHaveABoundOfTheirOwn) {
    constexpr std::size_t kBound = rmm_base::log::RecordBudget::Limits{}.records;
    constexpr std::size_t kLines = kBound + 5;
    publisher_->set_max_payload(50);  // under any event's size: every event is refused
    std::string lines;
    for (std::size_t i = 0; i < kLines; ++i) lines += "line " + std::to_string(i) + "\n";
    write_file("/var/log/syslog", lines);
    rmm_base::log::ScopedCapture logs;
    const auto records_of = [&](const std::string& follow_id) {
        std::size_t n = 0;
        for (const auto& r : logs.with_event("journal_tail.publish_err"))
            n += r.field("follow_id") == follow_id ? 1 : 0;
        return n;
    };

    for (const std::string follow_id : {"first", "second"}) {
        make_handlers();  // a new owner with a configuration of its own
        const std::size_t before = publisher_->attempts();
        ASSERT_EQ(start(follow_id, 2, "syslog").status, kCompleted);
        ASSERT_TRUE(rmm_testing::eventually(
            [&] { return publisher_->attempts() == before + kLines; }, 10s));
        ASSERT_EQ(stop(follow_id).status, kCompleted);
        ASSERT_TRUE(terminated(logs, follow_id));
        EXPECT_EQ(records_of(follow_id), kBound) << follow_id;
    }
    const auto told = logs.with_event(rmm_base::log::kSuppressedEvent);
    ASSERT_EQ(told.size(), 2u);
    for (const auto& r : told) {
        EXPECT_EQ(r.field("suppressed_event"), "journal_tail.publish_err");
        EXPECT_EQ(r.field("count"), std::to_string(kLines - kBound));
    }
}

// The agent's log, written as the daemon writes it under the service manager (JSON lines), is
// the log file a tail follows: every record the tail writes comes back to it as a line. The
// server announces a payload limit of 300 bytes, under the size of one event of such a line,
// so the link refuses every event. For a minute, while the agent goes on writing other
// records, the records of refused publications stay within the bound and their count stays
// flat; what was left out is told in one record when the tail ends.
TEST_F(JournalTail, ATailOfTheAgentsOwnLogUnderATinyLinkLimitStaysWithinTheRecordBound) {
    constexpr std::size_t kBound = rmm_base::log::RecordBudget::Limits{}.records;
    const auto begin = std::chrono::steady_clock::now();
    rmm_base::log::ScopedCapture logs;
    write_file("/var/log/syslog", "");
    struct AgentLog {
        int fd = ::open("/var/log/syslog", O_WRONLY | O_APPEND | O_CLOEXEC);
        ~AgentLog() {
            rmm_base::log::reset_for_tests();
            if (fd >= 0) ::close(fd);
        }
    } agent_log;
    ASSERT_GE(agent_log.fd, 0);
    rmm_base::log::reset_for_tests();
    rmm_base::log::Setup setup;
    setup.veltrane_log = "info";
    setup.journal_stream = "8:4242";
    setup.sink = [fd = agent_log.fd](std::string_view line) {
        (void)!::write(fd, line.data(), line.size());
    };
    ASSERT_TRUE(rmm_base::log::try_init(std::move(setup)));

    rmm_testing::FakeNatsWs server;
    server.set_announced_max_payload(300);
    auto connected = rt_->block_on(
        rmm_nats_transport::NatsClient::connect({server.url(), "t1", "a1", std::nullopt}));
    ASSERT_TRUE(connected) << connected.error().to_string();
    ASSERT_EQ(connected->max_payload(), 300);
    link_transport_ = std::make_shared<ClientPublisher>(std::move(*connected));
    ASSERT_EQ(start("echo", 2, "syslog").status, kCompleted);

    const auto refused_records = [&] { return logs.with_event("journal_tail.publish_err").size(); };
    // The agent's other records, one a second for the first 40 s, each longer than one event
    // can carry under the limit.
    std::size_t ticks_after_bound = 0;
    bool bound_reached = false;
    std::size_t samples = 0;
    for (int second = 0; std::chrono::steady_clock::now() - begin < 60s; ++second) {
        if (std::chrono::steady_clock::now() - begin < 40s) {
            rmm_base::log::info(
                "journal_tail_test", "",
                {{"event", "agent.tick"}, {"n", second}, {"detail", std::string(200, 'x')}});
            if (bound_reached) ++ticks_after_bound;
        }
        std::this_thread::sleep_for(1s);
        const std::size_t n = refused_records();
        ASSERT_LE(n, kBound) << "after " << second + 1 << " s";
        if (bound_reached) {
            ASSERT_EQ(n, kBound) << "after " << second + 1 << " s";
            ++samples;
        }
        bound_reached = n == kBound;
    }
    // The bound was met, and its count then held while records went on being refused.
    ASSERT_TRUE(bound_reached);
    EXPECT_GE(samples, 10u);
    EXPECT_GE(ticks_after_bound, 10u);
    EXPECT_TRUE(logs.with_event(rmm_base::log::kSuppressedEvent).empty());

    ASSERT_EQ(stop("echo").status, kCompleted);
    ASSERT_TRUE(terminated(logs, "echo"));
    EXPECT_EQ(refused_records(), kBound);
    for (const auto& r : logs.with_event("journal_tail.publish_err")) {
        EXPECT_EQ(r.field("follow_id"), "echo");
        EXPECT_TRUE(r.field("error").value_or("").ends_with(" > 300)"))
            << r.field("error").value_or("");
    }
    // Told once at the end: every tick's line at least was refused without a record.
    const auto told = logs.with_event(rmm_base::log::kSuppressedEvent);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].target, "rmm_journal_tail");
    EXPECT_EQ(told[0].level, rmm_base::log::Level::Warn);
    EXPECT_EQ(told[0].field("suppressed_event"), "journal_tail.publish_err");
    EXPECT_GE(std::stoul(told[0].field("count").value_or("0")), ticks_after_bound);
    // The agent's log holds the bound's records of refusals, and no more.
    const std::string written = read_file("/var/log/syslog");
    std::size_t in_log = 0;
    for (auto at = written.find("journal_tail.publish_err"); at != std::string::npos;
         at = written.find("journal_tail.publish_err", at + 1))
        ++in_log;
    EXPECT_EQ(in_log, kBound + 1);  // with the one in the suppressed record
}
