// Shared by the command-plane tests: a real nats-server with the harness peer and the
// agent's command loop on a runtime, plus envelope helpers (those of the shared command
// table under short names).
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

#include "rmm_agent_api/registry.hpp"
#include "rmm_agent_api/replies.hpp"
#include "rmm_base/rt.hpp"
#include "rmm_commands/command_loop.hpp"
#include "rmm_nats_transport/client.hpp"
#include "rmm_protocol/command_envelope.hpp"
#include "rmm_protocol/command_reply.hpp"
#include "rmm_testing/command_table.hpp"
#include "rmm_testing/harness_peer.hpp"
#include "rmm_testing/nats_server.hpp"

namespace intake_test {

namespace rt = rmm_base::rt;
namespace rp = rmm_protocol;
namespace commands = rmm_commands;
namespace api = rmm_agent_api;

inline constexpr const char* kTenant = rmm_testing::kCommandTenant;
inline constexpr const char* kAgent = rmm_testing::kCommandAgent;

using rmm_testing::decode_reply;
using rmm_testing::read_text;
using rmm_testing::wait_answering;

inline std::filesystem::path make_temp_dir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "intake-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    return tmpl;
}

inline rp::CommandEnvelope envelope(std::string id, std::string correlation_id,
                                    rp::command_envelope::Command cmd) {
    return rmm_testing::command_envelope(std::move(id), std::move(correlation_id), std::move(cmd));
}

inline std::string encode(const rp::CommandEnvelope& env) {
    return rmm_testing::encode_envelope(env);
}

inline std::string cmd_subject(const std::string& suffix = "x") {
    return rmm_testing::command_subject(suffix);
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
        auto client = runtime_->block_on(rmm_nats_transport::NatsClient::connect(
            {server_.ws_url(), kTenant, kAgent, std::nullopt}));
        if (!client) throw std::runtime_error(client.error().to_string());
        client_.emplace(std::move(*client));
        peer_ = std::make_unique<rmm_testing::HarnessPeer>(server_.client_url());
    }
    ~LoopHarness() { stop(); }

    void start(commands::LoopConfig config, api::HandlerRegistry registry) {
        config.tenant_id = kTenant;
        config.agent_id = kAgent;
        loop_ = commands::spawn_command_loop(runtime_->executor(), std::move(config), *client_,
                                             std::move(registry), token_);
    }

    // Waits until the loop answers (see `wait_answering`).
    void wait_ready(std::size_t replies,
                    const std::function<std::string(const std::string& cid)>& marker) {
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
    rt::TaskHandle<tl::expected<void, commands::NatsTransportError>>& loop() { return loop_; }

  private:
    rmm_testing::NatsServer server_;
    std::unique_ptr<rt::Runtime> runtime_;
    std::optional<rmm_nats_transport::NatsClient> client_;
    std::unique_ptr<rmm_testing::HarnessPeer> peer_;
    rt::CancellationToken token_;
    rt::TaskHandle<tl::expected<void, commands::NatsTransportError>> loop_;
};

}  // namespace intake_test
