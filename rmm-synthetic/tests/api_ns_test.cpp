// The configuration fetch over plain http to an address that is not loopback, in a private
// network namespace: the address sits on the namespace's loopback interface and a NAT rule
// hands its port to the kit's control-plane fake. Needs root; the host is never touched.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <rmm_base/log.hpp>
#include <rmm_base/rt.hpp>
#include <rmm_testing/fake_control_plane.hpp>
#include <rmm_testing/mount_ns.hpp>
#include <rmm_testing/net_ns.hpp>

#include "rmm_synthetic/api.hpp"

namespace {

using rmm_common::error::RmmError;
using rmm_testing::FakeControlPlane;
using rmm_testing::FakeResponse;

class Tokens final : public rmm_synthetic::api::TokenProvider {
  public:
    boost::asio::awaitable<tl::expected<std::string, RmmError>> get_token() override {
        co_return std::string("tok-plain");
    }
};

TEST(ConfigClientNs, PlainHttpToARemoteHostCarriesTheToken) {
    RMM_SKIP_WITHOUT_NAMESPACES();
    if (auto why = rmm_testing::enter_private_netns()) GTEST_FAIL() << *why;
    FakeControlPlane cp;
    if (auto why = rmm_testing::route_address_to_loopback("192.0.2.10")) GTEST_FAIL() << *why;
    cp.respond("GET", "/api/v2/remote/agents/a1/synthetic-checks",
               FakeResponse::json(200, R"({"checks":[],"configHash":"h"})"));

    rmm_base::log::ScopedCapture logs;
    auto rt = *rmm_base::rt::Runtime::create({2, 4});
    auto client = rmm_synthetic::api::ConfigClient::create(
        "http://ops:pw@192.0.2.10:" + std::to_string(cp.port()) + "/api/v2/",
        std::make_shared<Tokens>());
    ASSERT_TRUE(client);
    auto r = rt->block_on(client->fetch_checks("a1"));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->config_hash, "h");
    const auto reqs = cp.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].header("authorization"), "Bearer tok-plain");
    const auto warned = logs.with_event("synthetic.client.plain_http");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, rmm_base::log::Level::Warn);
    EXPECT_EQ(warned[0].field("host"), "192.0.2.10");
}

}  // namespace
