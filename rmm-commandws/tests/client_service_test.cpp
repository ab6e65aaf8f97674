// The command websocket's service against the fake control-plane websocket: the client
// exists from construction, runs from start, hands server messages to every dispatcher in
// order, and ends at stop.
#include "rmm_commandws/service.hpp"

#include <mutex>

#include <gtest/gtest.h>

#include <rmm_base/rt.hpp>
#include <rmm_testing/fake_relay_ws.hpp>

#include "rmm_commandws/token_providers.hpp"

namespace {

using namespace rmm_commandws;
using namespace std::chrono_literals;

// Appends "{tag}:{message type}" to a log shared by several dispatchers.
class TaggingDispatcher final : public CommandDispatcher {
  public:
    TaggingDispatcher(std::string tag, std::shared_ptr<std::vector<std::string>> seen,
                      std::shared_ptr<std::mutex> mu)
        : tag_(std::move(tag)), seen_(std::move(seen)), mu_(std::move(mu)) {}
    boost::asio::awaitable<tl::expected<void, WsError>> dispatch(const ServerMessage& m,
                                                                 OutboundSender) override {
        {
            std::lock_guard lk(*mu_);
            seen_->push_back(tag_ + ":" + std::string(m.type_text()));
        }
        co_return tl::expected<void, WsError>{};
    }

  private:
    std::string tag_;
    std::shared_ptr<std::vector<std::string>> seen_;
    std::shared_ptr<std::mutex> mu_;
};

TEST(CommandWsService, RunsFromStartToStopWithItsHeartbeatsAndDispatchers) {
    auto runtime = rmm_base::rt::Runtime::create();
    ASSERT_TRUE(runtime);
    rmm_testing::FakeRelayWs relay;
    relay.set_answer_requests(true, R"({"accepted":1})");

    auto seen = std::make_shared<std::vector<std::string>>();
    auto mu = std::make_shared<std::mutex>();
    CommandWsServiceConfig config;
    config.url = relay.url();
    config.agent_version = "9.8.7";
    config.capabilities = {"monitoring", "patching"};
    config.token_provider = std::make_shared<StaticJwtProvider>("tok");
    config.dispatchers = {std::make_shared<TaggingDispatcher>("first", seen, mu),
                          std::make_shared<TaggingDispatcher>("second", seen, mu)};
    CommandWsService service((*runtime)->executor(), std::move(config));
    const std::shared_ptr<InnerInbox> inbox = service.inbox();
    ASSERT_TRUE(inbox);

    // Nothing connects before start.
    EXPECT_FALSE(relay.wait_until([&] { return relay.sessions() > 0; }, 200ms));
    ASSERT_TRUE((*runtime)->block_on(service.start()));
    ASSERT_TRUE(relay.wait_until([&] { return relay.text_frames().size() >= 2; }, 10s));
    EXPECT_EQ(relay.upgrades().at(0).target, "/api/v2/relay/agent?token=tok");
    const auto light = Json::parse(relay.text_frames().at(0));
    EXPECT_EQ(light["type"], "heartbeat_light");
    EXPECT_EQ(light["payload"]["agentVersion"], "9.8.7");
    EXPECT_EQ(light["payload"]["capabilities"], Json::parse(R"(["monitoring","patching"])"));

    // Requests go through the inbox handed out before start.
    ClientApi api(inbox, 5s);
    auto answered = (*runtime)->block_on(api.request("telemetry.batch", Json::object()));
    ASSERT_TRUE(answered) << answered.error().to_string();
    EXPECT_EQ(*answered, Json::parse(R"({"accepted":1})"));

    // Every dispatcher sees each server message, in the given order.
    ASSERT_TRUE(relay.send_text(R"({"type":"heartbeat_response","payload":{}})"));
    ASSERT_TRUE(relay.wait_until(
        [&] {
            std::lock_guard lk(*mu);
            return seen->size() >= 2;
        },
        5s));
    {
        std::lock_guard lk(*mu);
        EXPECT_EQ(*seen, (std::vector<std::string>{"first:heartbeat_response",
                                                   "second:heartbeat_response"}));
    }

    (*runtime)->block_on(service.stop(5s));
    EXPECT_TRUE(inbox->shutdown_token().is_cancelled());
    EXPECT_TRUE(relay.wait_until([&] { return relay.open_sessions() == 0; }, 5s));
    const std::size_t sessions = relay.sessions();
    EXPECT_FALSE(relay.wait_until([&] { return relay.sessions() > sessions; }, 300ms))
        << "no reconnect after stop";
}

}  // namespace
