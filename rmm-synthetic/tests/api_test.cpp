// The configuration client against the kit's HTTP fake.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include <rmm_base/log.hpp>
#include <rmm_base/rt.hpp>
#include <rmm_testing/fake_control_plane.hpp>

#include "rmm_synthetic/api.hpp"

namespace {

using namespace std::chrono_literals;
using rmm_common::error::RmmError;
using rmm_synthetic::api::ConfigClient;
using rmm_testing::FakeControlPlane;
using rmm_testing::FakeResponse;
using Json = nlohmann::json;

class Tokens final : public rmm_synthetic::api::TokenProvider {
  public:
    explicit Tokens(tl::expected<std::string, RmmError> answer) : answer_(std::move(answer)) {}
    boost::asio::awaitable<tl::expected<std::string, RmmError>> get_token() override {
        ++calls;
        co_return answer_;
    }
    std::atomic<int> calls{0};

  private:
    tl::expected<std::string, RmmError> answer_;
};

struct Fixture {
    std::unique_ptr<rmm_base::rt::Runtime> rt = *rmm_base::rt::Runtime::create({2, 4});
    FakeControlPlane cp;
    std::shared_ptr<Tokens> tokens = std::make_shared<Tokens>(std::string("tok-123"));

    tl::expected<rmm_synthetic::types::BackendChecksResponse, RmmError> fetch(
        const std::string& base, const std::string& agent = "a1",
        rmm_synthetic::api::ConfigClientOptions options = {}) {
        auto client = ConfigClient::create(base, tokens, options);
        EXPECT_TRUE(client);
        return rt->block_on(client->fetch_checks(agent));
    }
    std::string error_text(const std::string& base,
                           rmm_synthetic::api::ConfigClientOptions o = {}) {
        auto r = fetch(base, "a1", o);
        return r ? std::string("<ok>") : r.error().to_string();
    }
};

constexpr const char* kPath = "/api/v2/remote/agents/a1/synthetic-checks";

TEST(ConfigClient, RequestShapeAndTrailingSlashes) {
    Fixture f;
    f.cp.respond(
        "GET", kPath,
        FakeResponse::json(
            200, R"({"checks":[{"id":"c","name":"C","type":"process"}],"configHash":"h"})"));
    for (const std::string suffix : {"", "/", "///"}) {
        auto r = f.fetch(f.cp.base_url() + "/api/v2" + suffix);
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(r->config_hash, "h");
        EXPECT_EQ(r->checks.size(), 1u);
    }
    const auto reqs = f.cp.requests();
    ASSERT_EQ(reqs.size(), 3u);
    for (const auto& req : reqs) {
        EXPECT_EQ(req.target, kPath);
        EXPECT_EQ(req.header("authorization"), "Bearer tok-123");
        EXPECT_EQ(req.header("user-agent"), "veltrane-agent-server/rmm-synthetic");
    }
    auto client = ConfigClient::create("https://cp.example//api/", f.tokens);
    EXPECT_EQ(client->checks_url("x/y"),
              "https://cp.example//api/remote/agents/x%2Fy/synthetic-checks");
}

TEST(ConfigClient, AHostileAgentIdStaysOneSegment) {
    Fixture f;
    f.cp.respond("GET", "/api/v2/remote/agents/", FakeResponse::json(200, "{}"));
    const std::string base = f.cp.base_url() + "/api/v2";
    for (const std::string id : {"ho/../../admin/x?y=1#", ".."}) {
        auto r = f.fetch(base, id);
        EXPECT_TRUE(r) << id << ": " << r.error().to_string();
    }
    const auto reqs = f.cp.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].target,
              "/api/v2/remote/agents/ho%2F..%2F..%2Fadmin%2Fx%3Fy%3D1%23/synthetic-checks");
    EXPECT_EQ(reqs[1].target, "/api/v2/remote/agents/%2E%2E/synthetic-checks");
    EXPECT_EQ(f.cp.count("*", "/api/v2/remote/admin"), 0u);
}

TEST(ConfigClient, FailuresAndTheirTexts) {
    Fixture f;
    const std::string base = f.cp.base_url() + "/api/v2";
    f.cp.respond("GET", kPath, FakeResponse::json(404, "{}"));
    EXPECT_EQ(f.error_text(base), "script error: synthetic: fetch status 404 Not Found");
    f.cp.respond("GET", kPath, FakeResponse::json(401, "{}"));
    EXPECT_EQ(f.error_text(base), "script error: synthetic: fetch status 401 Unauthorized");
    auto redirect = FakeResponse::json(302, "");
    redirect.headers = {{"Location", "/elsewhere"}};
    f.cp.respond("GET", kPath, redirect);
    EXPECT_EQ(f.error_text(base), "script error: synthetic: fetch status 302 Found");
    f.cp.respond("GET", kPath, FakeResponse::json(204, ""));
    EXPECT_TRUE(f.error_text(base).starts_with("script error: synthetic: fetch json: "));
    f.cp.respond("GET", kPath, FakeResponse::json(200, "not json"));
    EXPECT_TRUE(f.error_text(base).starts_with("script error: synthetic: fetch json: "));
    f.cp.respond("GET", kPath,
                 FakeResponse::json(200, R"({"checks":[{"name":"x","type":"http"}]})"));
    EXPECT_TRUE(f.error_text(base).starts_with("script error: synthetic: fetch json: "));
    f.cp.respond("GET", kPath, FakeResponse::json(200, "{}"));
    auto empty = f.fetch(base);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->checks.empty());
    EXPECT_EQ(empty->config_hash, "");

    // A closed port: a transport failure.
    EXPECT_TRUE(
        f.error_text("http://127.0.0.1:1/api").starts_with("script error: synthetic: fetch: "));
}

TEST(ConfigClient, SlowHeadAgainstSlowBody) {
    Fixture f;
    const std::string base = f.cp.base_url() + "/api/v2";
    // The request's time-out leaves a head sent at once seconds to come; what is held back is
    // held far longer.
    rmm_synthetic::api::ConfigClientOptions quick{.connect_timeout = 5000ms,
                                                  .request_timeout = 10s};
    auto slow_head = FakeResponse::json(200, "{}");
    slow_head.delay = 60s;
    f.cp.respond("GET", kPath, slow_head);
    EXPECT_TRUE(f.error_text(base, quick).starts_with("script error: synthetic: fetch: "))
        << f.error_text(base, quick);
    auto slow_body = FakeResponse::json(200, R"({"checks":[]})");
    slow_body.body_delay = 60s;
    f.cp.respond("GET", kPath, slow_body);
    EXPECT_TRUE(f.error_text(base, quick).starts_with("script error: synthetic: fetch json: "))
        << f.error_text(base, quick);
    auto slow_error_body = FakeResponse::json(503, R"({"e":1})");
    slow_error_body.body_delay = 60s;
    f.cp.respond("GET", kPath, slow_error_body);
    EXPECT_EQ(f.error_text(base, quick),
              "script error: synthetic: fetch status 503 Service Unavailable");
}

TEST(ConfigClient, PlainHttpOffThisHostIsNamedOnceAtStart) {
    // The token goes wherever the base URL says; a plain-http base off this host is warned
    // about once, when the client is built, naming the host without the URL's user-info.
    rmm_base::log::ScopedCapture logs;
    auto tokens = std::make_shared<Tokens>(std::string("t"));
    ASSERT_TRUE(ConfigClient::create("http://ops:secret@cp.example.net:8080/api/v2", tokens));
    auto warned = logs.with_event("synthetic.client.plain_http");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field("host"), "cp.example.net");
    for (const auto& r : logs.records()) {
        EXPECT_EQ(r.message.find("secret"), std::string::npos);
        for (const auto& [name, value] : r.fields)
            EXPECT_EQ(value.find("secret"), std::string::npos) << name;
    }
    for (const std::string base : {"https://cp.example.net/api/v2", "http://127.0.0.1:9/api",
                                   "http://localhost:9/api", "http://[::1]:9/api"})
        ASSERT_TRUE(ConfigClient::create(base, tokens));
    EXPECT_EQ(logs.with_event("synthetic.client.plain_http").size(), 1u);
    EXPECT_EQ(tokens->calls, 0);  // building asks for nothing
}

TEST(ConfigClient, ProviderErrorsPassUnchanged) {
    Fixture f;
    f.tokens = std::make_shared<Tokens>(tl::unexpected(RmmError::script_error("jwt: no token")));
    EXPECT_EQ(f.error_text(f.cp.base_url() + "/api/v2"), "script error: jwt: no token");
}

TEST(ConfigClient, ALargeConfigurationIsFetchedWhole) {
    // 1,024 checks of 4 KiB each: a 4 MiB reply.
    Fixture f;
    Json checks = Json::array();
    for (int i = 0; i < 1024; ++i)
        checks.push_back({{"id", "c" + std::to_string(i)},
                          {"name", "check " + std::to_string(i)},
                          {"type", "process"},
                          {"config", {{"pattern", "p"}, {"note", std::string(4096, 'x')}}}});
    const std::string body = Json{{"checks", checks}, {"configHash", "big"}}.dump();
    ASSERT_GT(body.size(), 4u * 1024 * 1024);
    f.cp.respond("GET", kPath, FakeResponse::json(200, body));
    auto r = f.fetch(f.cp.base_url() + "/api/v2");
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->checks.size(), 1024u);
    EXPECT_EQ(r->config_hash, "big");

    // A reply that never ends is cut at the cap.
    auto endless = FakeResponse::json(200, "");
    endless.endless_body = true;
    f.cp.respond("GET", kPath, endless);
    const std::string cut = f.error_text(f.cp.base_url() + "/api/v2");
    EXPECT_TRUE(cut.starts_with("script error: synthetic: fetch json: ")) << cut;
}

}  // namespace
