// The on-net reflector over plain http to an address that is not loopback, in a private
// network namespace: the address sits on the namespace's loopback interface and a NAT rule
// hands its port to the kit's control-plane fake. Needs root; the host is never touched.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <rmm_base/rt.hpp>
#include <rmm_testing/fake_control_plane.hpp>
#include <rmm_testing/mount_ns.hpp>
#include <rmm_testing/net_ns.hpp>

#include "rmm_netdiscover/discover.hpp"

namespace {

namespace nd = rmm_netdiscover;
using rmm_testing::FakeResponse;

TEST(NetdiscoverNs, PlainHttpReflectorOffThisHostGetsTheToken) {
    RMM_SKIP_WITHOUT_NAMESPACES();
    if (auto why = rmm_testing::enter_private_netns()) GTEST_FAIL() << *why;
    rmm_testing::FakeControlPlane cp;
    if (auto why = rmm_testing::route_address_to_loopback("192.0.2.10")) GTEST_FAIL() << *why;
    cp.respond("GET", "/api/v2/remote/agents/a1/whoami",
               FakeResponse::json(200, R"({"ip":"203.0.113.7","family":"ipv4"})"));

    nd::DiscoverConfig cfg;
    cfg.api_base = "http://192.0.2.10:" + std::to_string(cp.port()) + "/api/v2";
    cfg.agent_id = "a1";
    cfg.stun_server = "127.0.0.1:1";  // nothing listens: no STUN answer
    cfg.bearer_token = "tok-plain";
    auto rt = *rmm_base::rt::Runtime::create({2, 4});
    const auto info = rt->block_on(nd::discover_public_ip(cfg));
    EXPECT_EQ(info.ipv4, "203.0.113.7");
    EXPECT_EQ(info.source, "reflector_http");
    const auto reqs = cp.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].header("authorization"), "Bearer tok-plain");
}

}  // namespace
