// The command websocket and its token refresh over plain ws:// and http:// to a host that
// is not this machine: both are used as configured, the bearer token included, and each
// warns once that the token travels unencrypted. The fakes answer on 127.0.0.1 of a
// private network namespace; connections to 192.0.2.10 (an address on its loopback
// interface) are redirected to them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <rmm_base/log.hpp>
#include <rmm_base/rt.hpp>
#include <rmm_testing/fake_control_plane.hpp>
#include <rmm_testing/fake_relay_ws.hpp>
#include <rmm_testing/mount_ns.hpp>
#include <rmm_testing/net_ns.hpp>

#include <rmm_commandws/client.hpp>
#include <rmm_commandws/jwt.hpp>

namespace {

using namespace rmm_commandws;
using namespace std::chrono_literals;
namespace rt = rmm_base::rt;

constexpr const char* kRemote = "192.0.2.10";

class NullDispatcher final : public CommandDispatcher {
  public:
    boost::asio::awaitable<tl::expected<void, WsError>> dispatch(const ServerMessage&,
                                                                 OutboundSender) override {
        co_return tl::expected<void, WsError>{};
    }
};

TEST(PlainLink, WebsocketAndRefreshAreUsedAndWarnOnce) {
    RMM_SKIP_WITHOUT_NAMESPACES();
    if (auto why = rmm_testing::enter_private_netns()) GTEST_FAIL() << *why;
    if (auto why = rmm_testing::route_address_to_loopback(kRemote)) GTEST_FAIL() << *why;
    // Made after entering the namespace, so their threads and sockets live in it.
    rmm_testing::FakeControlPlane cp;
    cp.respond("POST", "/api/v2/agent/token/refresh",
               {.status = 200, .body = R"({"token":"jwt-fresh","expiresIn":3600})"});
    rmm_testing::FakeRelayWs relay;
    auto runtime = rt::Runtime::create();
    ASSERT_TRUE(runtime);
    rmm_base::log::ScopedCapture cap;

    const std::string authority = std::string(kRemote);
    auto provider =
        jwt::HttpJwtProvider::create("http://agent:secret@" + authority + ":" +
                                         std::to_string(cp.port()) + "/api/v2/agent/token/refresh",
                                     "boot-tok");
    ASSERT_TRUE(provider) << provider.error().to_string();

    ClientConfig config;
    config.url = "ws://" + authority + ":" + std::to_string(relay.port()) + "/api/v2/relay/agent";
    config.compression = false;
    config.backoff_initial_ms = 50;
    config.backoff_max_ms = 400;
    WsClient client(
        config, *provider,
        std::make_shared<heartbeat::StaticPayloadBuilder>("1.0.75", std::vector<std::string>{}),
        std::make_shared<NullDispatcher>());
    auto handle = WsClient::spawn(std::move(client), (*runtime)->executor());
    const bool connected = relay.wait_until([&] { return !relay.text_frames().empty(); }, 10s);
    (*runtime)->block_on(handle.shutdown());
    ASSERT_TRUE(connected);

    // The refresh carried the bootstrap token; the websocket carried the refreshed one.
    const auto requests = cp.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer boot-tok");
    const auto upgrades = relay.upgrades();
    ASSERT_FALSE(upgrades.empty());
    EXPECT_EQ(upgrades[0].target, "/api/v2/relay/agent?token=jwt-fresh");

    const auto ws_warn = cap.with_event("commandws.plain_ws");
    ASSERT_EQ(ws_warn.size(), 1u);
    EXPECT_EQ(ws_warn[0].level, rmm_base::log::Level::Warn);
    EXPECT_EQ(ws_warn[0].field("host"), kRemote);
    const auto http_warn = cap.with_event("commandws.jwt.plain_http");
    ASSERT_EQ(http_warn.size(), 1u);
    EXPECT_EQ(http_warn[0].level, rmm_base::log::Level::Warn);
    EXPECT_EQ(http_warn[0].field("host"), kRemote);
    for (const auto& r : cap.records()) {
        for (const auto& [name, value] : r.fields) {
            EXPECT_EQ(value.find("secret"), std::string::npos) << name;
            EXPECT_EQ(value.find("boot-tok"), std::string::npos) << name;
        }
    }
}

}  // namespace
