// The NATS credential refresher against the fake control plane.
#include <rmm_credentials/refresher.hpp>

#include <rmm_base/log.hpp>
#include <rmm_base/rt/runtime.hpp>
#include <rmm_base/rt/timer.hpp>
#include <rmm_base/time.hpp>
#include <rmm_testing/fake_control_plane.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace nj = rmm_credentials::nats_jwt;
using rmm_testing::FakeControlPlane;
using rmm_testing::FakeResponse;
using namespace std::chrono_literals;

namespace {

std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct TempDir {
    std::filesystem::path path;
    TempDir() {
        char tmpl[] = "/tmp/vas-refresher-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

const char* kGoodBody =
    R"({"jwt":"eyJ.jwt.sig","seed":"SUAEXAMPLESEED","expiresAt":"2030-06-01T12:00:00+02:00","extra":1})";

class RefresherTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto r = rmm_base::rt::Runtime::create({.worker_threads = 2, .blocking_threads = 4});
        ASSERT_TRUE(r.has_value());
        rt = std::move(*r);
    }

    std::shared_ptr<nj::NatsJwtProvider> make(const std::string& base_suffix = "/api/v2",
                                              nj::RefreshTiming timing = {}) {
        nj::NatsJwtConfig cfg(cp.base_url() + base_suffix, "a1", "boot-token",
                              dir.path / "nats.creds");
        auto p = nj::NatsJwtProvider::create(std::move(cfg), timing);
        EXPECT_TRUE(p.has_value());
        return *p;
    }

    tl::expected<void, nj::RefreshError> refresh(const std::shared_ptr<nj::NatsJwtProvider>& p) {
        return rt->block_on(p->refresh_once());
    }

    FakeControlPlane cp;
    TempDir dir;
    std::unique_ptr<rmm_base::rt::Runtime> rt;
};

}  // namespace

TEST_F(RefresherTest, SuccessWritesDecoratedFileAndKeepsUtcExpiry) {
    cp.respond("POST", "/api/v2/remote/agents/a1/nats-creds", FakeResponse::json(200, kGoodBody));
    rmm_base::log::ScopedCapture cap;
    auto p = make("/api/v2//");  // trailing slashes do not double up
    auto r = refresh(p);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();

    const auto reqs = cp.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/api/v2/remote/agents/a1/nats-creds");
    EXPECT_EQ(reqs[0].header("Authorization").value_or(""), "Bearer boot-token");
    EXPECT_FALSE(reqs[0].header("User-Agent").has_value());
    EXPECT_TRUE(reqs[0].body.empty());

    const auto path = dir.path / "nats.creds";
    EXPECT_EQ(read_all(path),
              "-----BEGIN NATS USER JWT-----\neyJ.jwt.sig\n------END NATS USER JWT------\n\n"
              "-----BEGIN USER NKEY SEED-----\nSUAEXAMPLESEED\n------END USER NKEY SEED------\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(dir.path / "nats.creds.tmp"));

    auto state = p->state();
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(rmm_base::time::format_rfc3339(state->expiry, 0), "2030-06-01T10:00:00Z");
    EXPECT_TRUE(state->subject_schemes.empty());
    EXPECT_EQ(state->user_jwt, "eyJ.jwt.sig");
    // The refresh point is 02:00 UTC.
    const auto now = *rmm_base::time::parse_rfc3339("2030-06-01T01:00:00Z");
    EXPECT_EQ(nj::refresh_delay(state->expiry, now, {}), std::chrono::milliseconds(3600'000));

    auto ok = cap.with_event("nats_jwt.refresh.ok");
    ASSERT_EQ(ok.size(), 1u);
    EXPECT_EQ(ok[0].field("agent_id").value_or(""), "a1");
    for (const auto& rec : cap.records()) {
        for (const auto& [k, v] : rec.fields) {
            EXPECT_EQ(v.find("boot-token"), std::string::npos);
            EXPECT_EQ(v.find("SUAEXAMPLESEED"), std::string::npos);
        }
    }
}

TEST_F(RefresherTest, TheAgentIdIsOneEncodedSegmentAndTheReplyIsCapped) {
    FakeResponse endless = FakeResponse::json(200, "");
    endless.endless_body = true;
    cp.respond("POST", "/", endless);
    nj::RefreshTiming timing;
    timing.http_timeout = 60s;
    nj::NatsJwtConfig cfg(cp.base_url() + "/api/v2", "ho/../../admin/x?y=1#", "boot-token",
                          dir.path / "nats.creds");
    auto p = nj::NatsJwtProvider::create(std::move(cfg), timing);
    ASSERT_TRUE(p.has_value());
    auto r = refresh(*p);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().to_string().find("response too large"), std::string::npos)
        << r.error().to_string();
    const auto reqs = cp.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target,
              "/api/v2/remote/agents/ho%2F..%2F..%2Fadmin%2Fx%3Fy%3D1%23/nats-creds");
    EXPECT_FALSE(std::filesystem::exists(dir.path / "nats.creds"));
}

TEST_F(RefresherTest, FailuresAreClassifiedAndLeaveTheOldFile) {
    struct Case {
        FakeResponse response;
        nj::RefreshErrorKind kind;
        std::string prefix;
    };
    const std::vector<Case> cases = {
        {FakeResponse::json(401, "{}"), nj::RefreshErrorKind::Unauthorized,
         "unauthorized: http status: 401 Unauthorized"},
        {FakeResponse::json(403, "{}"), nj::RefreshErrorKind::Unauthorized,
         "unauthorized: http status: 403 Forbidden"},
        {FakeResponse::json(503, "{}"), nj::RefreshErrorKind::Transient,
         "transient: http status: 503 Service Unavailable"},
        {[] {
             auto r = FakeResponse::json(302, "");
             r.headers.push_back({"Location", "/elsewhere"});
             return r;
         }(),
         nj::RefreshErrorKind::Fatal, "fatal: http status: 302 Found"},
        {FakeResponse::json(404, ""), nj::RefreshErrorKind::Fatal,
         "fatal: http status: 404 Not Found"},
        {FakeResponse::json(200, R"({"jwt":"j","expiresAt":"2030-01-01T00:00:00Z"})"),
         nj::RefreshErrorKind::Fatal, "fatal: json: "},
        {FakeResponse::json(
             200, R"({"jwt":"j","jwt":"k","seed":"s","expiresAt":"2030-01-01T00:00:00Z"})"),
         nj::RefreshErrorKind::Fatal, "fatal: json: "},
        {FakeResponse::json(200, "not json"), nj::RefreshErrorKind::Fatal, "fatal: json: "},
        {FakeResponse::json(200, R"({"jwt":"j","seed":"s","expiresAt":"tomorrow"})"),
         nj::RefreshErrorKind::Fatal, "fatal: parse expiresAt: "},
        {FakeResponse::drop(), nj::RefreshErrorKind::Transient, "transient: http: "},
    };
    const auto path = dir.path / "nats.creds";
    { std::ofstream(path) << "old"; }
    auto p = make();
    for (const auto& c : cases) {
        cp.respond("POST", "/api/v2/remote/agents/a1/nats-creds", c.response);
        auto r = refresh(p);
        ASSERT_FALSE(r.has_value()) << c.prefix;
        EXPECT_EQ(r.error().kind, c.kind) << c.prefix;
        EXPECT_EQ(r.error().to_string().rfind(c.prefix, 0), 0u) << r.error().to_string();
        EXPECT_EQ(read_all(path), "old");
        EXPECT_FALSE(p->state().has_value());
    }
    // The 302 was not followed.
    EXPECT_EQ(cp.count("*", "/elsewhere"), 0u);
}

TEST_F(RefresherTest, SlowAnswerTimesOutAsTransient) {
    auto slow = FakeResponse::json(200, kGoodBody);
    slow.delay = 3s;
    cp.respond("POST", "/api/v2/remote/agents/a1/nats-creds", slow);
    nj::RefreshTiming timing;
    timing.http_timeout = 300ms;
    auto p = make("/api/v2", timing);
    auto r = refresh(p);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, nj::RefreshErrorKind::Transient);
}

TEST_F(RefresherTest, TemporaryFileIsCreatedFreshNotThroughASymlink) {
    cp.respond("POST", "/api/v2/remote/agents/a1/nats-creds", FakeResponse::json(200, kGoodBody));
    const auto victim = dir.path / "victim";
    { std::ofstream(victim) << "keep"; }
    ::chmod(victim.c_str(), 0644);
    std::filesystem::create_symlink(victim, dir.path / "nats.creds.tmp");
    auto p = make();
    auto r = refresh(p);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(read_all(victim), "keep");
    EXPECT_FALSE(std::filesystem::is_symlink(dir.path / "nats.creds"));
    struct stat st {};
    ASSERT_EQ(::stat((dir.path / "nats.creds").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(RefresherHelpers, TempPathAndDelay) {
    EXPECT_EQ(nj::creds_temp_path("/var/x/nats.creds"), "/var/x/nats.creds.tmp");
    EXPECT_EQ(nj::creds_temp_path("/var/x/creds"), "/var/x/creds.creds.tmp");
    EXPECT_EQ(nj::creds_temp_path("/var/x/a.b.json"), "/var/x/a.b.creds.tmp");
    EXPECT_EQ(nj::creds_temp_path("/var/x/.hidden"), "/var/x/.hidden.creds.tmp");

    const nj::RefreshTiming t;
    const auto now = *rmm_base::time::parse_rfc3339("2030-01-01T00:00:00Z");
    struct Case {
        std::optional<rmm_base::time::TimePoint> expiry;
        std::chrono::milliseconds want;
    };
    const std::vector<Case> cases = {
        {std::nullopt, 60s},
        {now + 8h + 60s, 60s},          // exactly the floor
        {now + 8h + 61s, 61s},          // just above
        {now + 8h + 61s + 900ms, 61s},  // truncated to whole seconds
        {now - 1h, 60s},                // already past
        {now + 9h, 3600s},
    };
    for (const auto& c : cases) EXPECT_EQ(nj::refresh_delay(c.expiry, now, t), c.want);
}

TEST_F(RefresherTest, WorkerBacksOffAfterRefusalUntilAccepted) {
    // Expiry far away would schedule the next refresh hours later; keep it near so the
    // worker's first wait is the (shortened) floor.
    const std::string body = std::string(R"({"jwt":"j2","seed":"s2","expiresAt":")") +
                             rmm_base::time::format_rfc3339(rmm_base::time::now() + 1h, 0) +
                             R"("})";
    cp.respond_sequence(
        "POST", "/api/v2/remote/agents/a1/nats-creds",
        {FakeResponse::json(401, ""), FakeResponse::json(403, ""), FakeResponse::json(503, ""),
         FakeResponse::json(401, ""), FakeResponse::json(200, body)});
    nj::RefreshTiming timing;
    timing.floor = 30ms;
    timing.error_retry = 30ms;
    timing.reauth_initial = 20ms;
    timing.reauth_max = 40ms;
    rmm_base::log::ScopedCapture cap;
    auto p = make("/api/v2", timing);
    auto handle = nj::spawn_refresh_worker(rt->executor(), p);
    for (int i = 0; i < 500 && !cap.has_event("nats_jwt.refresh.reauth_ok"); ++i)
        std::this_thread::sleep_for(10ms);
    handle.abort();

    std::vector<std::string> events;
    for (const auto& rec : cap.records()) {
        const auto ev = rec.event();
        if (ev.rfind("nats_jwt.", 0) == 0) events.push_back(ev);
    }
    const std::vector<std::string> want = {
        "nats_jwt.refresh.unauthorized", "nats_jwt.refresh.reauth_still_revoked",
        "nats_jwt.refresh.reauth_err",   "nats_jwt.refresh.reauth_still_revoked",
        "nats_jwt.refresh.ok",           "nats_jwt.refresh.reauth_ok"};
    ASSERT_GE(events.size(), want.size());
    EXPECT_EQ(
        std::vector<std::string>(events.begin(), events.begin() + static_cast<long>(want.size())),
        want);
    auto unauth = cap.with_event("nats_jwt.refresh.unauthorized");
    ASSERT_FALSE(unauth.empty());
    EXPECT_EQ(unauth[0].message, "agent creds revoked; re-authenticating immediately");
    EXPECT_EQ(unauth[0].field("error").value_or(""), "unauthorized: http status: 401 Unauthorized");
    EXPECT_EQ(read_all(dir.path / "nats.creds").find("j2"), 30u);
}
