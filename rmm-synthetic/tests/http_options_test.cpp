// What the probes ask of the shared HTTP client, against the kit's HTTP fake.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <rmm_base/http.hpp>
#include <rmm_testing/fake_control_plane.hpp>

namespace {

namespace http = rmm_base::http;
using rmm_testing::FakeControlPlane;
using rmm_testing::FakeResponse;

TEST(HttpOptions, TokenOnlyOverHttpsOrToLoopback) {
    const std::vector<std::pair<const char*, bool>> cases = {
        {"https://cp.example/api", true},       {"http://127.0.0.1:8080/x", true},
        {"http://127.9.9.9/x", true},           {"http://localhost/x", true},
        {"http://LocalHost:1/x", true},         {"http://[::1]:80/x", true},
        {"http://cp.example/api", false},       {"http://10.0.0.1/x", false},
        {"http://[::ffff:127.0.0.1]/x", false}, {"http://localhost.evil.example/x", false},
        {"ftp://127.0.0.1/x", false},           {"not a url", false},
    };
    for (const auto& [url, want] : cases) EXPECT_EQ(http::may_send_token(url), want) << url;
}

TEST(HttpOptions, JoinAndParseAnyScheme) {
    EXPECT_EQ(http::join_url("http://a.example/x/y?q=1", "/z").value(), "http://a.example/z");
    EXPECT_EQ(http::join_url("http://a.example/x/y", "w").value(), "http://a.example/x/w");
    EXPECT_EQ(http::join_url("http://a.example/x", "ftp://b.example/f").value(),
              "ftp://b.example/f");
    EXPECT_EQ(http::join_url("https://a.example/x", "//c.example:8443/p").value(),
              "https://c.example:8443/p");
    auto ftp = http::parse_url_parts("ftp://b.example/f");
    ASSERT_TRUE(ftp);
    EXPECT_EQ(ftp->scheme, "ftp");
    auto v6 = http::parse_url_parts("http://[fe80::1]:81/");
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->host, "fe80::1");
    EXPECT_EQ(v6->port, 81);
    // Numeric IPv4 forms are written out by the parser, so screening sees the real address.
    EXPECT_EQ(http::parse_url_parts("http://0x0a.1/")->host, "10.0.0.1");
}

TEST(HttpOptions, AllowedAddressesQuietBodyLimitAndHeadTime) {
    FakeControlPlane cp;
    cp.respond("GET", "/big", FakeResponse::text(200, std::string(100000, 'b')));
    http::ClientOptions refused;
    refused.allowed_addresses = std::vector<std::string>{"127.0.0.2", "::1"};
    auto no = http::Client::create(refused)->send(http::Request::get(cp.base_url() + "/big"));
    ASSERT_FALSE(no);
    EXPECT_EQ(cp.count("GET", "/"), 0u);

    http::ClientOptions allowed;
    allowed.allowed_addresses = std::vector<std::string>{"127.0.0.1"};
    allowed.body_read_limit = 0;
    const auto before = std::chrono::steady_clock::now();
    auto head_only =
        http::Client::create(allowed)->send(http::Request::get(cp.base_url() + "/big"));
    ASSERT_TRUE(head_only) << head_only.error().message();
    EXPECT_EQ(head_only->status, 200);
    EXPECT_TRUE(head_only->body.empty());
    EXPECT_TRUE(head_only->body_truncated);
    ASSERT_TRUE(head_only->head_at);
    EXPECT_GE(*head_only->head_at, before);

    allowed.body_read_limit = 1000;
    auto prefix = http::Client::create(allowed)->send(http::Request::get(cp.base_url() + "/big"));
    ASSERT_TRUE(prefix);
    EXPECT_GT(prefix->body.size(), 1000u);
    EXPECT_LT(prefix->body.size(), 100000u);
    EXPECT_TRUE(prefix->body_truncated);
}

}  // namespace
