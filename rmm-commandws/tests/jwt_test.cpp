// The refreshing bearer-token provider against the fake control plane's HTTP side.
#include <gtest/gtest.h>

#include <atomic>

#include <rmm_agent_api/time_source.hpp>
#include <rmm_base/log.hpp>
#include <rmm_base/rt.hpp>
#include <rmm_testing/fake_control_plane.hpp>

#include <rmm_commandws/jwt.hpp>

namespace {

using namespace rmm_commandws;
namespace rt = rmm_base::rt;
using namespace std::chrono_literals;
using rmm_testing::FakeControlPlane;
using rmm_testing::FakeResponse;

constexpr const char* kPath = "/api/v2/agent/token/refresh";

class JwtTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto r = rt::Runtime::create();
        ASSERT_TRUE(r);
        runtime = std::move(*r);
    }

    std::shared_ptr<HttpJwtProvider> provider(std::chrono::milliseconds timeout = 15s) {
        jwt::HttpJwtOptions o;
        o.timeout = timeout;
        o.time = &clock;
        auto p = HttpJwtProvider::create(cp.base_url() + kPath, "boot-credential", o);
        EXPECT_TRUE(p) << (p ? "" : p.error().to_string());
        return *p;
    }

    static FakeResponse token(const std::string& t, long expires_in) {
        return FakeResponse::json(
            200, R"({"token":")" + t + R"(","expiresIn":)" + std::to_string(expires_in) + "}");
    }

    std::string get(const std::shared_ptr<HttpJwtProvider>& p) {
        auto r = runtime->block_on(p->get_token());
        return r ? *r : "ERR " + r.error().to_string();
    }

    std::size_t requests() const { return cp.count("POST", kPath); }

    FakeControlPlane cp;
    std::unique_ptr<rt::Runtime> runtime;
    rmm_agent_api::ManualClock clock;
    std::chrono::steady_clock::time_point origin = clock.monotonic();
    // Moves the clock on to `s` seconds after `origin`.
    void at(long s) { clock.advance(origin + std::chrono::seconds(s) - clock.monotonic()); }
};

TEST_F(JwtTest, RefreshIsABodylessPostWithTheBearerAndUserAgent) {
    cp.respond("POST", kPath, token("t1", 3600));
    auto p = provider();
    EXPECT_EQ(get(p), "t1");
    auto reqs = cp.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].body, "");
    EXPECT_EQ(reqs[0].header("Authorization"),
              std::optional<std::string>("Bearer boot-credential"));
    EXPECT_EQ(reqs[0].header("User-Agent"),
              std::optional<std::string>("veltrane-agent-server/1.0"));
}

TEST_F(JwtTest, CachedUntilEightyPercentOfTheLifetime) {
    cp.respond_sequence("POST", kPath, {token("t1", 3600), token("t2", 3600)});
    auto p = provider();
    EXPECT_EQ(get(p), "t1");
    at(2879);
    EXPECT_EQ(get(p), "t1");
    EXPECT_EQ(requests(), 1u);
    at(2881);
    EXPECT_EQ(get(p), "t2");
    EXPECT_EQ(requests(), 2u);
}

TEST_F(JwtTest, ShortLifetimesGetTheSixtySecondFloor) {
    for (long expires_in : {0L, 30L}) {
        cp.clear_requests();
        origin = clock.monotonic();
        cp.respond_sequence("POST", kPath, {token("a", expires_in), token("b", expires_in)});
        auto p = provider();
        EXPECT_EQ(get(p), "a");
        at(47);
        EXPECT_EQ(get(p), "a") << expires_in;
        EXPECT_EQ(requests(), 1u) << expires_in;
        at(49);
        EXPECT_EQ(get(p), "b") << expires_in;
        EXPECT_EQ(requests(), 2u) << expires_in;
    }
}

// A lifetime too large for the clock (here the largest expiresIn there is) is held at a
// billion seconds: the expiry does not wrap into the past, so the token is cached.
TEST_F(JwtTest, AHugeLifetimeDoesNotWrapTheExpiry) {
    cp.respond_sequence(
        "POST", kPath,
        {FakeResponse::json(200, R"({"token":"t1","expiresIn":18446744073709551615})"),
         token("t2", 3600)});
    auto p = provider(10s);
    EXPECT_EQ(get(p), "t1");
    EXPECT_EQ(get(p), "t1");
    EXPECT_EQ(requests(), 1u);
}

TEST_F(JwtTest, FailedRefreshOfAStaleTokenFailsAndTheNextCallTriesAgain) {
    cp.respond_sequence("POST", kPath,
                        {token("t1", 100), FakeResponse::json(503, "{}"),
                         FakeResponse::json(503, "{}"), token("t2", 100)});
    auto p = provider();
    EXPECT_EQ(get(p), "t1");
    at(90);  // stale, not yet expired
    EXPECT_EQ(get(p),
              "ERR jwt refresh failed: refresh endpoint returned status 503 Service Unavailable");
    EXPECT_EQ(get(p),
              "ERR jwt refresh failed: refresh endpoint returned status 503 Service Unavailable");
    EXPECT_EQ(get(p), "t2");
    EXPECT_EQ(requests(), 4u);
}

TEST_F(JwtTest, ForceRefreshAlwaysFetchesAndBadBodiesLeaveTheCache) {
    cp.respond_sequence(
        "POST", kPath,
        {token("t1", 3600), token("t2", 3600), FakeResponse::json(200, R"({"expiresIn":10})"),
         FakeResponse::json(200, R"({"token":"x","expiresIn":-1})"),
         FakeResponse::json(200, R"({"token":"x","expiresIn":1.5})"),
         FakeResponse::json(200, R"({"token":"x","token":"y","expiresIn":1})"),
         FakeResponse::json(200, R"([1])")});
    auto p = provider();
    EXPECT_EQ(get(p), "t1");
    auto forced = runtime->block_on(p->force_refresh());
    EXPECT_EQ(forced.value_or("ERR"), "t2");
    EXPECT_EQ(requests(), 2u);
    for (int i = 0; i < 5; ++i) {
        auto bad = runtime->block_on(p->force_refresh());
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().kind(), WsError::Kind::JwtRefresh);
        EXPECT_EQ(bad.error().to_string().rfind("jwt refresh failed: decode: ", 0), 0u)
            << bad.error().to_string();
    }
    EXPECT_EQ(get(p), "t2");  // cache unchanged, no request
    EXPECT_EQ(requests(), 7u);
}

TEST_F(JwtTest, AnEndlessReplyBodyFailsAtTheCapNotAtTheTimeout) {
    FakeResponse endless = FakeResponse::json(200, "");
    endless.endless_body = true;
    cp.respond("POST", kPath, endless);
    auto p = provider(60s);
    const std::string r = get(p);
    EXPECT_TRUE(r.starts_with("ERR ")) << r;
    EXPECT_NE(r.find("response too large"), std::string::npos) << r;
}

TEST_F(JwtTest, UnansweredRequestFailsAfterTheTimeout) {
    FakeResponse slow = token("late", 3600);
    slow.delay = 2s;
    cp.respond("POST", kPath, slow);
    auto p = provider(200ms);
    const std::string r = get(p);
    EXPECT_EQ(r.rfind("ERR jwt refresh failed: POST: ", 0), 0u) << r;
}

TEST_F(JwtTest, ConcurrentCallersWithAnEmptyCacheEachRefresh) {
    FakeResponse slow = token("t", 3600);
    slow.delay = 200ms;
    cp.respond("POST", kPath, slow);
    auto p = provider();
    auto a = rt::spawn(runtime->executor(), p->get_token());
    auto b = rt::spawn(runtime->executor(), p->get_token());
    auto ra = runtime->block_on(a.join());
    auto rb = runtime->block_on(b.join());
    ASSERT_TRUE(ra && *ra);
    ASSERT_TRUE(rb && *rb);
    EXPECT_EQ(requests(), 2u);
    EXPECT_EQ(get(p), "t");
    EXPECT_EQ(requests(), 2u);
}

// Every URL is used as given; plain http elsewhere than this machine warns once, naming
// the host without its user-info.
TEST(JwtCreate, PlainHttpElsewhereWarnsNamingTheHost) {
    struct Case {
        const char* url;
        const char* warned_host;  // nullptr: no warning
    } cases[] = {
        {"http://127.0.0.1:9/x", nullptr},     {"http://localhost:9/x", nullptr},
        {"http://[::1]:9/x", nullptr},         {"https://cp.example/x", nullptr},
        {"http://cp.example/x", "cp.example"}, {"HTTP://u:pw@cp.example:8080/x", "cp.example"},
    };
    for (const auto& c : cases) {
        rmm_base::log::ScopedCapture cap;
        EXPECT_TRUE(HttpJwtProvider::create(c.url, "b")) << c.url;
        const auto warn = cap.with_event("commandws.jwt.plain_http");
        if (!c.warned_host) {
            EXPECT_TRUE(warn.empty()) << c.url;
            continue;
        }
        ASSERT_EQ(warn.size(), 1u) << c.url;
        EXPECT_EQ(warn[0].field("host"), c.warned_host);
    }
}

TEST(CachedJwtStaleness, EightyPercentRule) {
    const auto t0 = std::chrono::steady_clock::now();
    jwt::CachedJwt c{"t", t0 + 100s, 100s};
    EXPECT_FALSE(c.is_stale(t0));
    EXPECT_FALSE(c.is_stale(t0 + 79s));
    EXPECT_TRUE(c.is_stale(t0 + 80s));
    EXPECT_TRUE(c.is_stale(t0 + 200s));
}

}  // namespace
