// Signed commands through nats-server into the command loop and their replies back
// (poll-scripts, which does no work), beside the per-command cost of decode + signature
// check alone.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "rmm_base/rt.hpp"
#include "rmm_commands/command_loop.hpp"
#include "rmm_nats_transport/client.hpp"
#include "rmm_protocol/codec.hpp"
#include "rmm_protocol/command_envelope.hpp"
#include "rmm_protocol/command_reply.hpp"
#include "rmm_testing/harness_peer.hpp"
#include "rmm_testing/nats_server.hpp"

namespace {

namespace rt = rmm_base::rt;
namespace rp = rmm_protocol;
namespace commands = rmm_commands;

constexpr int kBatch = 500;  // commands per benchmark iteration

struct World {
    rmm_testing::NatsServer server;
    std::unique_ptr<rt::Runtime> runtime;
    std::optional<rmm_nats_transport::NatsClient> client;
    std::unique_ptr<rmm_testing::HarnessPeer> peer;
    rt::CancellationToken token;
    rt::TaskHandle<tl::expected<void, commands::NatsTransportError>> loop;
    rmm_testing::CommandSigningKey key = rmm_testing::CommandSigningKey::generate();
    std::size_t replies = 0;
    std::uint64_t next_id = 0;
};
std::unique_ptr<World> g_world;

std::string signed_poll(World& w, const std::string& cid, std::string id) {
    rp::CommandEnvelope env;
    env.id = std::move(id);
    env.correlation_id = cid;
    env.schema_version = 1;
    env.tenant_id = "t1";
    env.agent_id = "a1";
    env.issued_by = "bench@test";
    env.command = rp::PollScriptsCommand{};
    auto raw = rp::codec::encode(env);
    return rmm_testing::sign_envelope(std::string(raw.begin(), raw.end()), w.key);
}

World& world() {
    if (g_world) return *g_world;
    g_world = std::make_unique<World>();
    World& w = *g_world;
    w.server.start();
    auto made = rt::Runtime::create({.worker_threads = 2, .blocking_threads = 2});
    if (!made) throw std::runtime_error(made.error().message);
    w.runtime = std::move(*made);
    auto client = w.runtime->block_on(
        rmm_nats_transport::NatsClient::connect({w.server.ws_url(), "t1", "a1", std::nullopt}));
    if (!client) throw std::runtime_error(client.error().to_string());
    w.client.emplace(std::move(*client));
    w.peer = std::make_unique<rmm_testing::HarnessPeer>(w.server.client_url());
    w.replies = w.peer->subscribe("tenant.t1.agent.a1.reply.>");
    commands::LoopConfig config;
    config.tenant_id = "t1";
    config.agent_id = "a1";
    config.pinned_key = w.key.public_key_bytes();
    config.enforce = true;
    w.loop = commands::spawn_command_loop(w.runtime->executor(), config, *w.client, {}, w.token);
    // Wait until the loop answers.
    for (int i = 0;; ++i) {
        w.peer->publish("tenant.t1.agent.a1.cmd.bench", signed_poll(w, "warm", ""));
        if (w.peer->next(w.replies, std::chrono::milliseconds(300))) break;
        if (i > 100) throw std::runtime_error("loop never answered");
    }
    while (w.peer->next(w.replies, std::chrono::milliseconds(500))) {
    }
    return w;
}

// Signed poll-scripts commands (distinct ids) published back to back; the iteration ends
// when all replies have arrived.
void BM_SignedCommandsThroughLoop(benchmark::State& state) {
    World& w = world();
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<std::string> batch;
        batch.reserve(kBatch);
        for (int i = 0; i < kBatch; ++i) {
            const std::string id = "bench-" + std::to_string(w.next_id++);
            batch.push_back(signed_poll(w, "c" + std::to_string(i), id));
        }
        state.ResumeTiming();
        w.peer->publish_batch("tenant.t1.agent.a1.cmd.bench", batch);
        for (int i = 0; i < kBatch; ++i) {
            if (!w.peer->next(w.replies, std::chrono::seconds(10)))
                throw std::runtime_error("reply missing");
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_SignedCommandsThroughLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

// What the loop spends per command on decode and the signature check.
void BM_DecodeAndVerify(benchmark::State& state) {
    const auto key = rmm_testing::CommandSigningKey::generate();
    rp::CommandEnvelope env;
    env.id = "bench-1";
    env.correlation_id = "c1";
    env.tenant_id = "t1";
    env.agent_id = "a1";
    env.command = rp::PollScriptsCommand{};
    auto raw = rp::codec::encode(env);
    const std::string bytes = rmm_testing::sign_envelope(std::string(raw.begin(), raw.end()), key);
    const std::optional<std::vector<std::uint8_t>> pinned = key.public_key_bytes();
    for (auto _ : state) {
        auto decoded = rp::CommandEnvelope::decode(
            rp::ByteSpan(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
        auto verdict = commands::evaluate_command_signature_with_coverage(*decoded, pinned, true);
        if (verdict.verdict != commands::SignatureVerdict::Accept)
            throw std::runtime_error("verify failed");
        benchmark::DoNotOptimize(verdict);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeAndVerify);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_world) {
        g_world->token.cancel();
        g_world->runtime->shutdown();
        g_world.reset();
    }
    return 0;
}
