// Publish rate of 128-byte messages through a local nats-server: our websocket client
// (each publish waits for its flush, the server's answer to a PING written after it, as the
// agent's publishers do) side by side with libnats over TCP in the same run.
#include <benchmark/benchmark.h>

#include <nats/nats.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "rmm_base/rt.hpp"
#include "rmm_nats_transport/client.hpp"
#include "rmm_testing/nats_server.hpp"

namespace {

namespace asio = boost::asio;
namespace rt = rmm_base::rt;
using rmm_nats_transport::NatsClient;

constexpr std::size_t kPayload = 128;
constexpr int kBatch = 1000;  // messages per benchmark iteration

// Made on first use, torn down in order by main().
std::unique_ptr<rmm_testing::NatsServer> g_server;
std::unique_ptr<rt::Runtime> g_runtime;
std::optional<NatsClient> g_client;
natsConnection* g_libnats = nullptr;

rmm_testing::NatsServer& server() {
    if (!g_server) {
        g_server = std::make_unique<rmm_testing::NatsServer>();
        g_server->start();
    }
    return *g_server;
}

rt::Runtime& runtime() {
    if (!g_runtime) {
        auto made = rt::Runtime::create({.worker_threads = 2, .blocking_threads = 2});
        if (!made) throw std::runtime_error(made.error().message);
        g_runtime = std::move(*made);
    }
    return *g_runtime;
}

NatsClient& ws_client() {
    if (!g_client) {
        auto made = runtime().block_on(
            NatsClient::connect({server().ws_url(), "bench", "a1", std::nullopt}));
        if (!made) throw std::runtime_error(made.error().to_string());
        g_client.emplace(std::move(*made));
    }
    return *g_client;
}

asio::awaitable<void> publish_n(NatsClient client, int n) {
    const rmm_nats_transport::Bytes payload(kPayload, 0x5a);
    for (int i = 0; i < n; ++i) {
        auto r = co_await client.publish_raw("bench.subject", payload);
        if (!r) throw std::runtime_error(r.error().to_string());
    }
}

// One task publishing one message after another, each waiting for its flush.
void BM_WsClientPublish128(benchmark::State& state) {
    NatsClient client = ws_client();
    for (auto _ : state) runtime().block_on(publish_n(client, kBatch));
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_WsClientPublish128)->Unit(benchmark::kMillisecond)->UseRealTime();

// Several tasks publishing at once through clones of one client (the agent's shape).
asio::awaitable<void> publish_parallel(NatsClient client, int tasks, int each) {
    auto ex = co_await asio::this_coro::executor;
    std::vector<rt::TaskHandle<void>> handles;
    for (int t = 0; t < tasks; ++t) handles.push_back(rt::spawn(ex, publish_n(client, each)));
    for (auto& h : handles) (void)co_await h.join();
}
void BM_WsClientPublish128Tasks8(benchmark::State& state) {
    NatsClient client = ws_client();
    for (auto _ : state) runtime().block_on(publish_parallel(client, 8, kBatch / 8));
    state.SetItemsProcessed(state.iterations() * (kBatch / 8) * 8);
}
BENCHMARK(BM_WsClientPublish128Tasks8)->Unit(benchmark::kMillisecond)->UseRealTime();

natsConnection* libnats_conn() {
    if (g_libnats == nullptr &&
        natsConnection_ConnectTo(&g_libnats, server().client_url().c_str()) != NATS_OK)
        throw std::runtime_error("libnats connect");
    return g_libnats;
}

// libnats with its own buffering (writes leave in large chunks).
void BM_LibnatsPublish128(benchmark::State& state) {
    natsConnection* nc = libnats_conn();
    const std::string payload(kPayload, 'Z');
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i)
            natsConnection_Publish(nc, "bench.subject", payload.data(),
                                   static_cast<int>(payload.size()));
        natsConnection_Flush(nc);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_LibnatsPublish128)->Unit(benchmark::kMillisecond)->UseRealTime();

// libnats flushing after every publish (its flush is a round trip to the server).
void BM_LibnatsPublish128FlushEach(benchmark::State& state) {
    natsConnection* nc = libnats_conn();
    const std::string payload(kPayload, 'Z');
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            natsConnection_Publish(nc, "bench.subject", payload.data(),
                                   static_cast<int>(payload.size()));
            natsConnection_Flush(nc);
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_LibnatsPublish128FlushEach)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_client.reset();
    g_runtime.reset();
    if (g_libnats != nullptr) natsConnection_Destroy(g_libnats);
    g_server.reset();
    return 0;
}
