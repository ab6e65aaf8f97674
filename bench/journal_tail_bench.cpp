// A journal tail under load: 20,000 journal entries written at once, timed until the last of
// them reaches a harness peer through a local nats-server as a journal-line event, side by
// side with a bare `journalctl -f --output=json` reading the same entries into a pipe.
// journald runs in a private mount namespace of this process (needs root).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "rmm_agent_api/registry.hpp"
#include "rmm_agent_api/time_source.hpp"
#include "rmm_base/log.hpp"
#include "rmm_base/rt.hpp"
#include "rmm_commands/nats_link.hpp"
#include "rmm_journal_tail/journal_tail.hpp"
#include "rmm_nats_transport/client.hpp"
#include "rmm_testing/harness_peer.hpp"
#include "rmm_testing/nats_server.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace rt = rmm_base::rt;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kEntries = 20'000;

pid_t spawn(const std::vector<std::string>& args, int stdout_fd = -1) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (stdout_fd >= 0) {
        posix_spawn_file_actions_adddup2(&fa, stdout_fd, 1);
    } else {
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
    return pid;
}

void stop(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

struct World {
    pid_t journald = -1;
    fs::path work;
    std::unique_ptr<rmm_testing::NatsServer> server;
    std::unique_ptr<rt::Runtime> runtime;
    std::optional<rmm_nats_transport::NatsClient> client;
    std::shared_ptr<rmm_agent_api::EventPublisher> link;
    rmm_agent_api::HandlerRegistry handlers;
    std::unique_ptr<rmm_testing::HarnessPeer> peer;
    rmm_agent_api::Subjects subjects{"t", "a"};
    rmm_agent_api::ManualClock clock{std::chrono::system_clock::now()};

    World() {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            throw std::runtime_error("needs root and a private mount namespace");
        char tmpl[] = "/tmp/journal-tail-bench-XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
        work = tmpl;
        for (const char* dir : {"/run/systemd", "/run/log", "/var/log", work.c_str()})
            if (::mount("tmpfs", dir, "tmpfs", 0, "mode=0755") != 0)
                throw std::runtime_error(std::string("tmpfs over ") + dir);
        std::ofstream(work / "journald.conf")
            << "[Journal]\nStorage=volatile\nReadKMsg=no\nRateLimitIntervalSec=0\n";
        if (::mount((work / "journald.conf").c_str(), "/etc/systemd/journald.conf", nullptr,
                    MS_BIND, nullptr) != 0)
            throw std::runtime_error("bind over journald.conf");
        journald = spawn({"/lib/systemd/systemd-journald"});
        for (int i = 0; i < 100 && !fs::exists("/run/systemd/journal/socket"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));

        server = std::make_unique<rmm_testing::NatsServer>();
        server->start();
        auto made = rt::Runtime::create({.worker_threads = 2, .blocking_threads = 2});
        if (!made) throw std::runtime_error(made.error().message);
        runtime = std::move(*made);
        auto connected = runtime->block_on(rmm_nats_transport::NatsClient::connect(
            {server->ws_url(), "bench", "a1", std::nullopt}));
        if (!connected) throw std::runtime_error(connected.error().to_string());
        client.emplace(std::move(*connected));
        link = rmm_commands::make_nats_link(*client);
        rmm_journal_tail::JournalTailConfig config;
        config.link = std::make_shared<rmm_agent_api::LinkSlot>();
        config.link->set(std::make_shared<rmm_agent_api::LinkPublisher>(link, subjects));
        (void)rmm_journal_tail::register_handlers(handlers, std::move(config));
        peer = std::make_unique<rmm_testing::HarnessPeer>(server->client_url());
    }
    ~World() {
        peer.reset();
        // Everything holding the link goes before the runtime it runs on.
        handlers = rmm_agent_api::HandlerRegistry{};
        link.reset();
        client.reset();
        runtime.reset();
        server.reset();
        if (journald > 0) stop(journald);
        ::umount2(work.c_str(), MNT_DETACH);
        ::rmdir(work.c_str());
    }

    rmm_protocol::CommandReply command(std::uint32_t tag,
                                       rmm_protocol::command_envelope::Command c) {
        rmm_protocol::CommandEnvelope env;
        env.correlation_id = "bench";
        env.command = std::move(c);
        auto body = [this, &env, tag]() -> asio::awaitable<rmm_protocol::CommandReply> {
            auto ex = co_await asio::this_coro::executor;
            rmm_agent_api::CommandContext ctx{env, ex, *link, subjects, clock};
            auto op = (*handlers.find(tag))(ctx);
            auto reply = co_await std::move(op);
            co_return reply;
        };
        return runtime->block_on(body());
    }
};

std::unique_ptr<World> g_world;

// Reads the bare follower's pipe until `needle` shows; the moment it did.
Clock::time_point read_until(int fd, const std::string& needle) {
    std::string window;
    char buf[65536];
    for (;;) {
        const auto n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return Clock::time_point::max();
        window.append(buf, static_cast<std::size_t>(n));
        if (window.find(needle) != std::string::npos) return Clock::now();
        if (window.size() > needle.size()) window.erase(0, window.size() - needle.size());
    }
}

// Waits at the harness for the event whose message is `needle` (the message is the last
// field of the payload, which ends the event).
std::optional<Clock::time_point> harness_until(std::size_t sub, const std::string& needle) {
    for (;;) {
        auto m = g_world->peer->next(sub, std::chrono::seconds(60));
        if (!m) return std::nullopt;
        if (m->data.ends_with(needle)) return Clock::now();
    }
}

void write_entries(const std::string& prefix, int count) {
    const std::string cmd =
        "seq -f '" + prefix + "-%.0f' 1 " + std::to_string(count) + " | systemd-cat -t jtbench";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("systemd-cat failed");
}

void BM_LastOf20000EntriesAtTheHarness(benchmark::State& state) {
    if (!g_world) g_world = std::make_unique<World>();
    int round = 0;
    double agent_total = 0, bare_total = 0;
    for (auto _ : state) {
        ++round;
        const std::string follow = "bench" + std::to_string(round);
        const std::size_t sub =
            g_world->peer->subscribe("tenant.t.agent.a.event.journal_line." + follow);
        rmm_protocol::JournalTailStartCommand start;
        start.follow_id = follow;
        if (g_world->command(904, start).status != 3) throw std::runtime_error("start refused");
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        const pid_t bare =
            spawn({"journalctl", "-f", "--output=json", "--no-pager", "-n", "100"}, p[1]);
        ::close(p[1]);

        // Both followers are running once each has seen a marker written now.
        const std::string ready = "ready-" + follow;
        write_entries(ready, 1);
        if (!harness_until(sub, ready + "-1")) throw std::runtime_error("tail not ready");
        if (read_until(p[0], ready + "-1\"") == Clock::time_point::max())
            throw std::runtime_error("bare journalctl not ready");

        const std::string prefix = "entry-" + follow;
        const std::string last = prefix + "-" + std::to_string(kEntries);
        std::atomic<Clock::time_point> bare_done{Clock::time_point::max()};
        const auto t0 = Clock::now();
        std::thread bare_reader([&] { bare_done = read_until(p[0], last + "\""); });
        std::thread writer([&] { write_entries(prefix, kEntries); });
        const auto agent_done = harness_until(sub, last);
        writer.join();
        bare_reader.join();
        if (!agent_done) throw std::runtime_error("the last entry never reached the harness");
        const double agent_s = std::chrono::duration<double>(*agent_done - t0).count();
        const double bare_s = std::chrono::duration<double>(bare_done.load() - t0).count();
        state.SetIterationTime(agent_s);
        agent_total += agent_s;
        bare_total += bare_s;

        stop(bare);
        ::close(p[0]);
        g_world->command(905, rmm_protocol::JournalTailStopCommand{follow});
    }
    state.counters["agent_ms"] = 1000.0 * agent_total / round;
    state.counters["bare_journalctl_ms"] = 1000.0 * bare_total / round;
    state.counters["ratio"] = agent_total / bare_total;
}
BENCHMARK(BM_LastOf20000EntriesAtTheHarness)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    rmm_base::log::init();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_world.reset();
    return 0;
}
