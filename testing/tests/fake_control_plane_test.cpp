// The fake control plane driven by the shared HTTP client: requests recorded as sent,
// scripted answers, and the client's redirect, time-out, proxy and pinning behaviour.
#include <cstdlib>

#include <gtest/gtest.h>

#include <rmm_base/http.hpp>

#include "rmm_testing/fake_control_plane.hpp"

using namespace std::chrono_literals;
using rmm_base::http::Client;
using rmm_base::http::ClientOptions;
using rmm_base::http::ErrorKind;
using rmm_base::http::Request;
using rmm_testing::FakeControlPlane;
using rmm_testing::FakeResponse;

namespace {

Client make_client(ClientOptions o = {}) {
    auto c = Client::create(std::move(o));
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
}

TEST(FakeControlPlane, RecordsRequestsAndServesScriptedAnswers) {
    FakeControlPlane cp;
    cp.respond_sequence("GET", "/api/v2/items/",
                        {FakeResponse::json(503, "busy"), FakeResponse::json(200, R"({"n":1})")});
    cp.respond("*", "/api/v2/items/special", FakeResponse::text(202, "special"));
    FakeResponse with_header = FakeResponse::json(201, "{}");
    with_header.headers.emplace_back("X-Trace", "abc");
    cp.respond("POST", "/api/v2/create", with_header);

    ClientOptions o;
    o.user_agent = "veltrane-agent-server/test";
    Client client = make_client(o);
    auto a = client.send(Request::get(cp.base_url() + "/api/v2/items/1"));
    auto b = client.send(Request::get(cp.base_url() + "/api/v2/items/1?x=y"));
    auto c = client.send(Request::get(cp.base_url() + "/api/v2/items/1"));
    auto s = client.send(Request::post_empty(cp.base_url() + "/api/v2/items/special/x"));
    auto n = client.send(Request::get(cp.base_url() + "/nothing"));
    auto p = client.send(Request::post_json(cp.base_url() + "/api/v2/create", R"({"k":"v"})")
                             .with_bearer("tok-123"));
    ASSERT_TRUE(a && b && c && s && n && p);
    EXPECT_EQ(a->status, 503);
    EXPECT_EQ(a->body, "busy");
    EXPECT_FALSE(a->is_success());
    EXPECT_EQ(b->status, 200);
    EXPECT_EQ(c->body, R"({"n":1})");  // the last answer repeats
    EXPECT_EQ(s->status, 202);         // longest prefix wins
    EXPECT_EQ(n->status, 404);
    EXPECT_EQ(p->status, 201);
    EXPECT_EQ(p->header("x-trace"), "abc");
    EXPECT_EQ(p->header("Content-Type"), "application/json");

    Request put;
    put.method = "PUT";
    put.url = cp.base_url() + "/api/v2/create";
    put.body = "raw";
    auto u = client.send(put);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->status, 404);  // the route is POST only
    Request del;
    del.method = "DELETE";
    del.url = cp.base_url() + "/x";
    ASSERT_TRUE(client.send(del));
    Request bad;
    bad.method = "GET /evil HTTP/1.1\r\n";
    bad.url = cp.base_url() + "/x";
    ASSERT_FALSE(client.send(bad));

    auto reqs = cp.requests();
    ASSERT_EQ(reqs.size(), 8u);
    EXPECT_EQ(reqs[6].method, "PUT");
    EXPECT_EQ(reqs[6].body, "raw");
    EXPECT_EQ(reqs[7].method, "DELETE");
    EXPECT_EQ(reqs[7].header("Content-Length"), "0");
    EXPECT_EQ(reqs[1].target, "/api/v2/items/1?x=y");
    EXPECT_EQ(reqs[1].path, "/api/v2/items/1");
    EXPECT_EQ(reqs[0].header("User-Agent"), "veltrane-agent-server/test");
    EXPECT_FALSE(reqs[0].header("Authorization"));
    EXPECT_EQ(reqs[3].method, "POST");
    EXPECT_EQ(reqs[3].header("Content-Length"), "0");
    EXPECT_EQ(reqs[5].body, R"({"k":"v"})");
    EXPECT_EQ(reqs[5].header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[5].header("Authorization"), "Bearer tok-123");
    EXPECT_FALSE(reqs[5].header("Expect"));
    EXPECT_EQ(cp.count("GET", "/api/v2/items/"), 3u);
    EXPECT_EQ(cp.count("*", "/api/v2/"), 6u);
}

TEST(FakeControlPlane, RedirectsAreReturnedUnlessFollowingIsAsked) {
    FakeControlPlane cp;
    FakeResponse moved = FakeResponse::text(302, "");
    moved.headers.emplace_back("Location", cp.base_url() + "/target");
    cp.respond("GET", "/start", moved);
    cp.respond("GET", "/target", FakeResponse::text(200, "landed"));

    auto plain = make_client().send(Request::get(cp.base_url() + "/start"));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->status, 302);
    EXPECT_EQ(plain->header("Location"), cp.base_url() + "/target");
    EXPECT_EQ(cp.count("GET", "/target"), 0u);

    ClientOptions follow;
    follow.follow_redirects = true;
    auto followed = make_client(follow).send(Request::get(cp.base_url() + "/start"));
    ASSERT_TRUE(followed);
    EXPECT_EQ(followed->status, 200);
    EXPECT_EQ(followed->body, "landed");
    EXPECT_FALSE(followed->header("Location"));  // headers of the final answer only

    // A redirect to another scheme is refused even when following.
    FakeResponse to_file = FakeResponse::text(302, "");
    to_file.headers.emplace_back("Location", "file:///etc/passwd");
    cp.respond("GET", "/evil", to_file);
    auto evil = make_client(follow).send(Request::get(cp.base_url() + "/evil"));
    ASSERT_FALSE(evil);
    EXPECT_EQ(evil.error().kind(), ErrorKind::Redirect);
}

TEST(FakeControlPlane, TransportFailuresAreTypedAndNeverShowSecrets) {
    FakeControlPlane cp;
    FakeResponse slow = FakeResponse::json(200, "{}");
    slow.delay = 3s;
    cp.respond("GET", "/slow", slow);
    cp.respond("GET", "/drop", FakeResponse::drop());
    cp.respond("GET", "/big", FakeResponse::text(200, std::string(4096, 'x')));

    ClientOptions o;
    o.timeout = 200ms;
    o.max_body_bytes = 1024;
    Client client = make_client(o);
    auto t = client.send(
        Request::get(cp.base_url() + "/slow?token=secret-q").with_bearer("secret-bearer"));
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().kind(), ErrorKind::Timeout);
    EXPECT_TRUE(t.error().to_string().starts_with("request timed out (" + cp.base_url() + "/slow)"))
        << t.error().to_string();
    EXPECT_EQ(t.error().to_string().find("secret"), std::string::npos);

    auto d = client.send(Request::get(cp.base_url() + "/drop"));
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().kind(), ErrorKind::Transport);

    auto big = client.send(Request::get(cp.base_url() + "/big"));
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().kind(), ErrorKind::TooLarge);

    const std::string dead = cp.base_url();
    cp.stop();
    auto refused = client.send(Request::get(dead + "/x"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::Connect);
}

TEST(FakeControlPlane, EndlessBodiesStopAtTheDefaultCap) {
    FakeControlPlane cp;
    FakeResponse endless = FakeResponse::json(200, "");
    endless.endless_body = true;
    cp.respond("*", "/endless", endless);
    FakeResponse declared = FakeResponse::json(200, std::string(2 * 1024 * 1024, ' '));
    cp.respond("GET", "/declared", declared);

    // No cap set at the call: the 1 MiB default holds, well before the generous time-out.
    ClientOptions o;
    o.timeout = 60s;
    Client client = make_client(o);
    EXPECT_EQ(client.options().max_body_bytes, rmm_base::http::kDefaultMaxBodyBytes);
    for (const auto& req : {Request::get(cp.base_url() + "/endless"),
                            Request::post_json(cp.base_url() + "/endless", "{}"),
                            Request::get(cp.base_url() + "/declared")}) {
        auto r = client.send(req);
        ASSERT_FALSE(r) << req.url;
        EXPECT_EQ(r.error().kind(), ErrorKind::TooLarge) << r.error().to_string();
        EXPECT_NE(r.error().to_string().find("1048576 bytes"), std::string::npos)
            << r.error().to_string();
    }
    // A larger cap stated at the call reads past the default.
    o.max_body_bytes = 4 * 1024 * 1024;
    auto big = make_client(o).send(Request::get(cp.base_url() + "/declared"));
    ASSERT_TRUE(big) << big.error().to_string();
    EXPECT_EQ(big->body.size(), 2u * 1024 * 1024);
}

TEST(FakeControlPlane, PinnedResolutionWithProxiesOff) {
    FakeControlPlane cp;
    cp.respond("GET", "/pinned", FakeResponse::text(200, "ok"));
    // A proxy that does not exist: honouring it would fail the request.
    ::setenv("http_proxy", "http://127.0.0.1:1", 1);
    ::setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
    const std::string port = std::to_string(cp.port());
    ClientOptions o;
    o.disable_proxy = true;
    o.resolve = {"control.invalid:" + port + ":127.0.0.1"};
    auto r = make_client(o).send(Request::get("http://control.invalid:" + port + "/pinned"));
    ClientOptions with_proxy;
    with_proxy.resolve = o.resolve;
    auto via_proxy =
        make_client(with_proxy).send(Request::get("http://control.invalid:" + port + "/pinned"));
    ::unsetenv("http_proxy");
    ::unsetenv("HTTP_PROXY");
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->body, "ok");
    auto reqs = cp.requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs[0].header("Host"), "control.invalid:" + port);
    EXPECT_FALSE(via_proxy);  // the environment's proxy is used unless switched off
    EXPECT_EQ(cp.count("GET", "/pinned"), 1u);
}

}  // namespace
