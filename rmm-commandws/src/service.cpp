#include "rmm_commandws/service.hpp"

#include "rmm_commandws/heartbeat.hpp"

namespace rmm_commandws {
namespace {

WsClient make_client(CommandWsServiceConfig config) {
    ClientConfig client_config = ClientConfig::defaults();
    client_config.url = std::move(config.url);
    client_config.backoff_initial_ms = config.backoff_initial_ms;
    client_config.backoff_max_ms = config.backoff_max_ms;
    client_config.outbound_capacity = config.outbound_capacity;
    client_config.compression = config.compression;
    auto builder = std::make_shared<heartbeat::StaticPayloadBuilder>(
        std::move(config.agent_version), std::move(config.capabilities));
    MultiplexDispatcher mux;
    for (auto& d : config.dispatchers) mux = std::move(mux).with(std::move(d));
    return WsClient(std::move(client_config), std::move(config.token_provider), std::move(builder),
                    std::make_shared<MultiplexDispatcher>(std::move(mux)),
                    std::move(config.tuning));
}

}  // namespace

CommandWsService::CommandWsService(rmm_base::rt::Executor ex, CommandWsServiceConfig config)
    : ex_(std::move(ex)), client_(make_client(std::move(config))), inbox_(client_->inbox()) {}

boost::asio::awaitable<tl::expected<void, std::string>> CommandWsService::start() {
    if (client_) {
        handle_.emplace(WsClient::spawn(std::move(*client_), ex_));
        client_.reset();
    }
    co_return tl::expected<void, std::string>{};
}

// The client's own grace bounds the wait.
boost::asio::awaitable<void> CommandWsService::stop(std::chrono::milliseconds) {
    if (!handle_) co_return;
    auto op = handle_->shutdown();
    co_await std::move(op);
}

}  // namespace rmm_commandws
