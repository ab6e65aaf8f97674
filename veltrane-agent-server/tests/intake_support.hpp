// Shared by the intake and hub tests: a real nats-server with the harness peer and the
// agent's command loop on a runtime, plus envelope helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "rmm_base/rt.hpp"
#include "rmm_nats_transport/client.hpp"
#include "rmm_protocol/codec.hpp"
#include "rmm_protocol/command_envelope.hpp"
#include "rmm_protocol/command_reply.hpp"
#include "rmm_testing/harness_peer.hpp"
#include "rmm_testing/nats_server.hpp"
#include "veltrane_agent_server/intake/command_loop.hpp"
#include "veltrane_agent_server/intake/replies.hpp"

namespace intake_test {

namespace rt = rmm_base::rt;
namespace rp = rmm_protocol;
namespace intake = veltrane_agent_server::intake;
namespace hub = veltrane_agent_server::hub;

inline constexpr const char* kTenant = "t1";
inline constexpr const char* kAgent = "a1";

inline std::filesystem::path make_temp_dir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "intake-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    return tmpl;
}

inline rp::CommandEnvelope envelope(std::string id, std::string correlation_id, rp::command_envelope::Command cmd) {
    rp::CommandEnvelope env;
    env.id = std::move(id);
    env.correlation_id = std::move(correlation_id);
    env.schema_version = 1;
    env.tenant_id = kTenant;
    env.agent_id = kAgent;
    env.issued_by = "operator@test";
    env.command = std::move(cmd);
    return env;
}

inline std::string encode(const rp::CommandEnvelope& env) {
    auto bytes = rp::codec::encode(env);
    return {bytes.begin(), bytes.end()};
}

inline rp::CommandReply decode_reply(const std::string& data) {
    auto r = rp::codec::decode<rp::CommandReply>(
        rp::ByteSpan(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
    if (!r) throw std::runtime_error("reply does not decode: " + r.error().to_string());
    return *r;
}

inline std::string cmd_subject(const std::string& suffix = "x") {
    return std::string("tenant.") + kTenant + ".agent." + kAgent + ".cmd." + suffix;
}

// Waits until the agent answers: publishes marker k = 1, 2, ... until one is answered on
// the `replies` subscription, then reads up to the answer of the last one published (the
// loop answers in order), so no warm-up reply is left behind.
inline void wait_answering(rmm_testing::HarnessPeer& peer, std::size_t replies,
                           const std::function<std::string(const std::string& cid)>& marker,
                           int attempts = 100) {
    int last = 0;
    for (;;) {
        ++last;
        peer.publish(cmd_subject(), marker("warm-" + std::to_string(last)));
        auto got = peer.next(replies, std::chrono::milliseconds(300));
        if (!got) {
            if (last > attempts) throw std::runtime_error("the command loop never answered");
            continue;
        }
        const std::string want = "warm-" + std::to_string(last);
        while (decode_reply(got->data).correlation_id != want) {
            got = peer.next(replies, std::chrono::seconds(10));
            if (!got) throw std::runtime_error("warm-up reply missing");
        }
        return;
    }
}

// nats-server, the runtime, the agent's client and the harness peer; the loop is started
// by each test with its own settings.
class LoopHarness {
public:
    LoopHarness() {
        server_.start();
        auto made = rt::Runtime::create({.worker_threads = 2, .blocking_threads = 2});
        if (!made) throw std::runtime_error(made.error().message);
        runtime_ = std::move(*made);
        auto client = runtime_->block_on(
            rmm_nats_transport::NatsClient::connect({server_.ws_url(), kTenant, kAgent, std::nullopt}));
        if (!client) throw std::runtime_error(client.error().to_string());
        client_.emplace(std::move(*client));
        peer_ = std::make_unique<rmm_testing::HarnessPeer>(server_.client_url());
    }
    ~LoopHarness() { stop(); }

    void start(intake::LoopConfig config, hub::HubDeps deps) {
        config.tenant_id = kTenant;
        config.agent_id = kAgent;
        loop_ = intake::spawn_protobuf_command_loop(runtime_->executor(), std::move(config), *client_,
                                                    std::move(deps), token_);
    }

    // Waits until the loop answers (see `wait_answering`).
    void wait_ready(std::size_t replies, const std::function<std::string(const std::string& cid)>& marker) {
        wait_answering(*peer_, replies, marker);
    }

    void stop() {
        if (!loop_.valid()) return;
        token_.cancel();
        auto join = [this]() -> boost::asio::awaitable<bool> {
            const bool done = co_await loop_.join_for(std::chrono::seconds(10));
            co_return done;
        };
        (void)runtime_->block_on(join());
        loop_ = {};
    }

    rmm_testing::HarnessPeer& peer() { return *peer_; }
    rt::Runtime& runtime() { return *runtime_; }
    rmm_nats_transport::NatsClient& client() { return *client_; }
    rt::CancellationToken& token() { return token_; }
    rt::TaskHandle<tl::expected<void, intake::NatsTransportError>>& loop() { return loop_; }

private:
    rmm_testing::NatsServer server_;
    std::unique_ptr<rt::Runtime> runtime_;
    std::optional<rmm_nats_transport::NatsClient> client_;
    std::unique_ptr<rmm_testing::HarnessPeer> peer_;
    rt::CancellationToken token_;
    rt::TaskHandle<tl::expected<void, intake::NatsTransportError>> loop_;
};

}  // namespace intake_test
