// The command websocket as a service of the daemon. The client is built with the service,
// so its shared state (`inbox()`, for request senders) exists before `start`; `start`
// spawns the reconnect loop and returns at once; `stop` shuts the client down, waiting at
// most the client's own shutdown grace (5 s).
//
// Every server message that is not a correlated response goes to the given dispatchers in
// their order (one multiplexing dispatcher over them); heartbeats carry the agent's version
// and capabilities.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <rmm_agent_api/service.hpp>
#include <rmm_base/rt.hpp>

#include "rmm_commandws/client.hpp"
#include "rmm_commandws/dispatcher.hpp"
#include "rmm_commandws/jwt.hpp"

namespace rmm_commandws {

struct CommandWsServiceConfig {
    std::string url = std::string(client::kDefaultUrl);
    bool compression = false;
    std::uint64_t backoff_initial_ms = 250;
    std::uint64_t backoff_max_ms = 300000;  // five minutes
    std::size_t outbound_capacity = 1024;
    // The heartbeat payload's agentVersion and capabilities.
    std::string agent_version;
    std::vector<std::string> capabilities;
    std::shared_ptr<JwtProvider> token_provider;
    std::vector<std::shared_ptr<CommandDispatcher>> dispatchers;
    client::ClientTuning tuning;
};

class CommandWsService final : public rmm_agent_api::Service {
  public:
    CommandWsService(rmm_base::rt::Executor ex, CommandWsServiceConfig config);

    [[nodiscard]] std::string_view name() const override { return "command-websocket"; }
    boost::asio::awaitable<tl::expected<void, std::string>> start() override;
    boost::asio::awaitable<void> stop(std::chrono::milliseconds grace) override;

    // The client's shared state, from construction on.
    [[nodiscard]] const std::shared_ptr<InnerInbox>& inbox() const noexcept { return inbox_; }

  private:
    rmm_base::rt::Executor ex_;
    std::optional<WsClient> client_;  // until started
    std::shared_ptr<InnerInbox> inbox_;
    std::optional<ClientHandle> handle_;
};

}  // namespace rmm_commandws
