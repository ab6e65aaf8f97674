// Terminal sessions against their yardsticks, in one run, over a local nats-server:
//  * keystroke echo (p50/p99): one signed input command through nats-server and the agent's
//    command loop, echoed by the terminal and streamed back as an output event; the same
//    without the loop (the handler called directly); beside a libnats request/reply round
//    trip and a direct PTY echo (write to a master, read the echo back);
//  * throughput: `cat` of 32 MiB through a session to the libnats subscriber, beside libnats
//    publishing the same 4096-byte chunks with a flush after each.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <nats/nats.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "rmm_agent_api/registry.hpp"
#include "rmm_base/rt.hpp"
#include "rmm_base/sandbox/policy.hpp"
#include "rmm_commands/command_loop.hpp"
#include "rmm_commands/nats_link.hpp"
#include "rmm_nats_transport/client.hpp"
#include "rmm_protocol/agent_event.hpp"
#include "rmm_protocol/codec.hpp"
#include "rmm_pty/commands.hpp"
#include "rmm_testing/harness_peer.hpp"
#include "rmm_testing/nats_server.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace rt = rmm_base::rt;
namespace rp = rmm_protocol;
using Clock = std::chrono::steady_clock;

constexpr const char* kOutputSubject = "tenant.t1.agent.a1.event.terminal.output";
constexpr std::size_t kCatBytes = 32u << 20;
constexpr std::size_t kChunk = 4096;
constexpr int kEchoes = 2000;

std::unique_ptr<rmm_testing::NatsServer> g_server;
std::unique_ptr<rt::Runtime> g_runtime;
natsConnection* g_nc = nullptr;
fs::path g_work;

rmm_testing::NatsServer& server() {
    if (!g_server) {
        g_server = std::make_unique<rmm_testing::NatsServer>();
        g_server->start();
    }
    return *g_server;
}

rt::Runtime& runtime() {
    if (!g_runtime) {
        auto made = rt::Runtime::create({.worker_threads = 4, .blocking_threads = 4});
        if (!made) throw std::runtime_error(made.error().message);
        g_runtime = std::move(*made);
    }
    return *g_runtime;
}

natsConnection* libnats() {
    if (g_nc == nullptr &&
        natsConnection_ConnectTo(&g_nc, server().client_url().c_str()) != NATS_OK)
        throw std::runtime_error("libnats connect");
    return g_nc;
}

void report(benchmark::State& state, std::vector<double>& us) {
    std::sort(us.begin(), us.end());
    if (us.empty()) return;
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
}

// One session of `sh` (no login files) on the handlers, its output on the link.
struct Terminal {
    rmm_agent_api::HandlerRegistry registry;
    std::shared_ptr<rmm_pty::manager::SessionManager> manager =
        rmm_pty::manager::SessionManager::make(10);
    std::string id = "6c1a2b3c-4d5e-4f60-8a7b-000000000b01";
    natsSubscription* sub = nullptr;
    std::shared_ptr<rmm_commands::NatsLink> link;
    int n = 0;

    explicit Terminal(double input_rate = 10240.0) {
        g_work = fs::temp_directory_path() / ("terminal-bench-" + std::to_string(::getpid()));
        const fs::path scope =
            g_work / "cg" / "veltrane-terminals.slice" / ("execution-terminal-" + id + ".scope");
        fs::create_directories(scope);
        for (const char* f : {"memory.max", "cpu.max", "pids.max", "cgroup.procs"})
            std::ofstream(scope / f) << "";
        auto policy = rmm_base::sandbox::policy::parse_policy(
            rmm_base::sandbox::policy::builtin_policy_yaml());
        if (!policy) throw std::runtime_error("policy");
        policy->execution.shells.bash.path = "/bin/sh";
        auto client = runtime().block_on(rmm_nats_transport::NatsClient::connect(
            {server().ws_url(), "bench", "a1", std::nullopt}));
        if (!client) throw std::runtime_error(client.error().to_string());
        link = rmm_commands::make_nats_link(*client);
        rmm_pty::commands::TerminalDispatchConfig cfg;
        cfg.transcripts_root = g_work / "transcripts";
        cfg.cgroup_root = g_work / "cg";
        cfg.manager = manager;
        cfg.policy =
            std::make_shared<const rmm_base::sandbox::types::ExecutionPolicy>(policy->execution);
        cfg.link = std::make_shared<rmm_agent_api::LinkSlot>();
        cfg.link->set(std::make_shared<rmm_agent_api::LinkPublisher>(
            link, rmm_agent_api::Subjects{"t1", "a1"}));
        cfg.limits.input_rate = input_rate;
        rmm_pty::commands::register_handlers(registry, std::move(cfg));
        if (natsConnection_SubscribeSync(&sub, libnats(), kOutputSubject) != NATS_OK)
            throw std::runtime_error("subscribe");
        natsConnection_Flush(libnats());
        rp::OpenTerminalCommand open;
        open.session_id = id;
        open.cols = 200;
        open.rows = 50;
        auto opened = send(open);
        if (opened.status != static_cast<int>(rp::ReplyStatus::Completed))
            throw std::runtime_error("open: " + opened.error_message);
    }
    ~Terminal() {
        (void)manager->close(rmm_pty::types::SessionId(id));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        natsSubscription_Destroy(sub);
        std::error_code ec;
        fs::remove_all(g_work, ec);
    }
    template <class Cmd>
    rp::CommandReply send(Cmd cmd) {
        rp::CommandEnvelope env;
        env.correlation_id = "bench-" + std::to_string(++n);
        env.command = std::move(cmd);
        rmm_agent_api::Subjects subjects{"t1", "a1"};
        rmm_agent_api::CommandContext ctx{env, runtime().executor(), *link, subjects,
                                          rmm_agent_api::system_time()};
        return runtime().block_on((*registry.find(rmm_agent_api::command_tag<Cmd>()))(ctx));
    }
    // The output bytes of the next event (empty on time-out).
    std::string next_output(int timeout_ms = 10000) {
        natsMsg* msg = nullptr;
        if (natsSubscription_NextMsg(&msg, sub, timeout_ms) != NATS_OK) return {};
        auto e = rp::codec::decode<rp::AgentEvent>(
            rp::ByteSpan(reinterpret_cast<const std::uint8_t*>(natsMsg_GetData(msg)),
                         static_cast<std::size_t>(natsMsg_GetDataLength(msg))));
        natsMsg_Destroy(msg);
        if (!e || !e->event) return {};
        const auto* o = std::get_if<rp::TerminalOutputEvent>(&*e->event);
        return o ? o->data : std::string();
    }
    void drain() {
        while (!next_output(200).empty()) {
        }
    }
};

void BM_TerminalKeystrokeEcho(benchmark::State& state) {
    Terminal t;
    t.send(rp::TerminalInputCommand{t.id, "exec cat\n"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    t.drain();
    std::vector<double> us;
    int k = 0;
    for (auto _ : state) {
        for (int i = 0; i < kEchoes; ++i) {
            const char c = static_cast<char>('a' + (k++ % 26));
            const auto t0 = Clock::now();
            t.send(rp::TerminalInputCommand{t.id, std::string(1, c)});
            for (;;) {
                const std::string out = t.next_output();
                if (out.empty()) throw std::runtime_error("no echo");
                if (out.find(c) != std::string::npos) break;
            }
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            if (k % 64 == 0) t.send(rp::TerminalInputCommand{t.id, "\n"});
        }
    }
    report(state, us);
}
BENCHMARK(BM_TerminalKeystrokeEcho)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The whole road of one keystroke: a signed input command published by a peer, the agent's
// command loop (decode, signature, admission, dispatch), the session, the terminal's echo and
// the output event back at the peer.
void BM_SignedKeystrokeEcho(benchmark::State& state) {
    const auto key = rmm_testing::CommandSigningKey::generate();
    const std::string id = "6c1a2b3c-4d5e-4f60-8a7b-000000000b02";
    g_work = fs::temp_directory_path() / ("terminal-bench-s-" + std::to_string(::getpid()));
    const fs::path scope =
        g_work / "cg" / "veltrane-terminals.slice" / ("execution-terminal-" + id + ".scope");
    fs::create_directories(scope);
    for (const char* f : {"memory.max", "cpu.max", "pids.max", "cgroup.procs"})
        std::ofstream(scope / f) << "";
    auto policy =
        rmm_base::sandbox::policy::parse_policy(rmm_base::sandbox::policy::builtin_policy_yaml());
    policy->execution.shells.bash.path = "/bin/sh";
    auto client = runtime().block_on(
        rmm_nats_transport::NatsClient::connect({server().ws_url(), "t1", "a1", std::nullopt}));
    if (!client) throw std::runtime_error(client.error().to_string());
    std::shared_ptr<rmm_agent_api::EventPublisher> link = rmm_commands::make_nats_link(*client);
    auto manager = rmm_pty::manager::SessionManager::make(10);
    rmm_agent_api::HandlerRegistry registry;
    rmm_pty::commands::TerminalDispatchConfig cfg;
    cfg.transcripts_root = g_work / "transcripts";
    cfg.cgroup_root = g_work / "cg";
    cfg.manager = manager;
    cfg.policy =
        std::make_shared<const rmm_base::sandbox::types::ExecutionPolicy>(policy->execution);
    cfg.link = std::make_shared<rmm_agent_api::LinkSlot>();
    cfg.link->set(
        std::make_shared<rmm_agent_api::LinkPublisher>(link, rmm_agent_api::Subjects{"t1", "a1"}));
    rmm_pty::commands::register_handlers(registry, std::move(cfg));
    rmm_commands::LoopConfig loop_cfg;
    loop_cfg.tenant_id = "t1";
    loop_cfg.agent_id = "a1";
    loop_cfg.pinned_key = key.public_key_bytes();
    loop_cfg.enforce = true;
    rt::CancellationToken stop;
    auto loop = rmm_commands::spawn_command_loop(runtime().executor(), loop_cfg, *client,
                                                 std::move(registry), stop);
    rmm_testing::HarnessPeer peer(server().client_url());
    const std::size_t replies = peer.subscribe("tenant.t1.agent.a1.reply.>");
    const std::size_t outputs = peer.subscribe(kOutputSubject);
    std::uint64_t next = 0;
    auto signed_cmd = [&](rp::command_envelope::Command cmd) {
        rp::CommandEnvelope env;
        env.id = "k-" + std::to_string(++next);
        env.correlation_id = env.id;
        env.schema_version = 1;
        env.tenant_id = "t1";
        env.agent_id = "a1";
        env.issued_by = "bench@test";
        env.command = std::move(cmd);
        auto raw = rp::codec::encode(env);
        return rmm_testing::sign_envelope(std::string(raw.begin(), raw.end()), key);
    };
    auto output_of = [](const rmm_testing::PeerMessage& m) {
        auto e = rp::codec::decode<rp::AgentEvent>(
            rp::ByteSpan(reinterpret_cast<const std::uint8_t*>(m.data.data()), m.data.size()));
        const auto* o = e && e->event ? std::get_if<rp::TerminalOutputEvent>(&*e->event) : nullptr;
        return o ? o->data : std::string();
    };
    rp::OpenTerminalCommand open;
    open.session_id = id;
    open.cols = 200;
    open.rows = 50;
    for (int i = 0;; ++i) {  // until the loop answers (it subscribes in the background)
        peer.publish("tenant.t1.agent.a1.cmd.bench", signed_cmd(open));
        if (peer.next(replies, std::chrono::milliseconds(500))) break;
        if (i > 40) throw std::runtime_error("loop never answered");
    }
    peer.publish("tenant.t1.agent.a1.cmd.bench",
                 signed_cmd(rp::TerminalInputCommand{id, "exec cat\n"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    while (peer.next(outputs, std::chrono::milliseconds(200))) {
    }
    std::vector<double> us;
    int k = 0;
    for (auto _ : state) {
        for (int i = 0; i < kEchoes; ++i) {
            const char c = static_cast<char>('a' + (k++ % 26));
            const std::string bytes = signed_cmd(rp::TerminalInputCommand{id, std::string(1, c)});
            const auto t0 = Clock::now();
            peer.publish("tenant.t1.agent.a1.cmd.bench", bytes);
            for (;;) {
                auto m = peer.next(outputs, std::chrono::seconds(10));
                if (!m) throw std::runtime_error("no echo");
                if (output_of(*m).find(c) != std::string::npos) break;
            }
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            if (k % 64 == 0)
                peer.publish("tenant.t1.agent.a1.cmd.bench",
                             signed_cmd(rp::TerminalInputCommand{id, "\n"}));
        }
    }
    report(state, us);
    (void)manager->close(rmm_pty::types::SessionId(id));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.cancel();
    (void)runtime().block_on(loop.join_for(std::chrono::seconds(5)));
    std::error_code ec;
    fs::remove_all(g_work, ec);
}
BENCHMARK(BM_SignedKeystrokeEcho)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void on_request(natsConnection* nc, natsSubscription*, natsMsg* msg, void*) {
    natsConnection_Publish(nc, natsMsg_GetReply(msg), natsMsg_GetData(msg),
                           natsMsg_GetDataLength(msg));
    natsMsg_Destroy(msg);
}

void BM_LibnatsRequestReply(benchmark::State& state) {
    natsConnection* responder = nullptr;
    natsSubscription* sub = nullptr;
    if (natsConnection_ConnectTo(&responder, server().client_url().c_str()) != NATS_OK ||
        natsConnection_Subscribe(&sub, responder, "bench.echo", on_request, nullptr) != NATS_OK)
        throw std::runtime_error("responder");
    natsConnection_Flush(responder);
    std::vector<double> us;
    for (auto _ : state) {
        for (int i = 0; i < kEchoes; ++i) {
            natsMsg* reply = nullptr;
            const auto t0 = Clock::now();
            if (natsConnection_RequestString(&reply, libnats(), "bench.echo", "a", 5000) != NATS_OK)
                throw std::runtime_error("request");
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            natsMsg_Destroy(reply);
        }
    }
    report(state, us);
    natsSubscription_Destroy(sub);
    natsConnection_Destroy(responder);
}
BENCHMARK(BM_LibnatsRequestReply)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_DirectPtyEcho(benchmark::State& state) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ::grantpt(master);
    ::unlockpt(master);
    const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    std::vector<double> us;
    for (auto _ : state) {
        for (int i = 0; i < kEchoes; ++i) {
            const char c = static_cast<char>('a' + i % 26);
            const auto t0 = Clock::now();
            (void)!::write(master, &c, 1);
            char buf[64];
            for (bool seen = false; !seen;) {
                const ssize_t n = ::read(master, buf, sizeof buf);
                if (n <= 0) throw std::runtime_error("pty read");
                seen = std::find(buf, buf + n, c) != buf + n;
            }
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            if (i % 64 == 63) {
                (void)!::write(master, "\n", 1);
                char drain[256];
                (void)!::read(master, drain, sizeof drain);
                tcflush(slave, TCIFLUSH);
            }
        }
    }
    report(state, us);
    ::close(slave);
    ::close(master);
}
BENCHMARK(BM_DirectPtyEcho)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_TerminalCat32MiB(benchmark::State& state) {
    Terminal t;
    const fs::path file = g_work / "big";
    std::ofstream(file) << std::string(kCatBytes, 'x');
    t.send(rp::TerminalInputCommand{t.id, "stty -echo\n"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    t.drain();
    for (auto _ : state) {
        t.send(rp::TerminalInputCommand{t.id, "cat " + file.string() + "\n"});
        std::size_t got = 0;
        while (got < kCatBytes) {
            const std::string out = t.next_output();
            if (out.empty()) throw std::runtime_error("cat output stopped");
            got += static_cast<std::size_t>(std::count(out.begin(), out.end(), 'x'));
        }
        t.drain();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kCatBytes));
}
BENCHMARK(BM_TerminalCat32MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_LibnatsPublish4096Flush32MiB(benchmark::State& state) {
    const std::string chunk(kChunk, 'x');
    for (auto _ : state) {
        for (std::size_t sent = 0; sent < kCatBytes; sent += kChunk) {
            natsConnection_Publish(libnats(), "bench.chunks", chunk.data(),
                                   static_cast<int>(chunk.size()));
            natsConnection_Flush(libnats());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kCatBytes));
}
BENCHMARK(BM_LibnatsPublish4096Flush32MiB)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_runtime.reset();
    if (g_nc != nullptr) natsConnection_Destroy(g_nc);
    g_server.reset();
    return 0;
}
