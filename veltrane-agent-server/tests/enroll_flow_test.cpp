// `enroll` end to end against the fake control plane, in-process with a short poll period
// and temp directories.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <rmm_base/log.hpp>
#include <rmm_credentials/init.hpp>

// The fake control plane is compiled in directly while this binary's link line does not
// carry the test kit.
#include <rmm_testing/fake_control_plane.hpp>

#include "veltrane_agent_server/cli/enroll_flow.hpp"
#include "veltrane_agent_server/daemon/inputs.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace veltrane_agent_server::cli::enroll;
using rmm_testing::FakeControlPlane;
using rmm_testing::FakeResponse;

namespace {

constexpr const char* kToken = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
constexpr const char* kRegister = "/api/v2/remote/enrollments/register";

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string status_path(const std::string& id) {
    return std::string(kRegister) + "/" + id + "/status";
}

std::string approved(const std::string& extra =
                         R"(,"tenantId":"t-1","signingPublicKey":"PUBKEY","signingKeyId":"k-1")") {
    return R"({"status":"APPROVED","agentId":"agent-9","credentialId":"cred-9","accessToken":"access-secret-1")" +
           extra + "}";
}

class EnrollFlow : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/enroll-flow-XXXXXX";
        root_ = ::mkdtemp(tmpl);
        config_.config_dir = root_ / "etc";
        config_.identity_path = root_ / "etc" / "identity.json";
        config_.poll_interval = 1ms;
        config_.progress = &progress_;
        config_.http_timeout = 5s;
        fs::create_directories(root_ / "fixture/etc");
        std::ofstream(root_ / "fixture/etc/hostname") << "host-under-test\n";
        std::ofstream(root_ / "fixture/etc/os-release") << "ID=debian\nVERSION_ID=\"12\"\n";
        config_.profile.root = root_ / "fixture";
    }
    void TearDown() override { fs::remove_all(root_); }

    EnrollArgs args(std::optional<std::string> token = std::string(kToken)) const {
        EnrollArgs a;
        a.install_token = std::move(token);
        a.server = cp_.base_url() + "/api/v2";
        return a;
    }

    std::string stored_token() {
        auto store = rmm_credentials::init::init_default(config_.config_dir);
        EXPECT_TRUE(store.has_value());
        if (!store) return {};
        auto v = (*store)->load("bootstrap_token");
        EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().to_string());
        return v ? std::string(v->expose()) : std::string();
    }

    FakeControlPlane cp_;
    fs::path root_;
    std::ostringstream progress_;
    EnrollConfig config_;
};

TEST_F(EnrollFlow, PendingTwiceThenApproved) {
    rmm_base::log::ScopedCapture cap;
    cp_.respond("POST", kRegister,
                FakeResponse::json(201, R"({"status":"PENDING_REVIEW","enrollmentId":"e-1"})"));
    cp_.respond_sequence("GET", status_path("e-1"),
                         {FakeResponse::json(200, R"({"status":"PENDING_REVIEW"})"),
                          FakeResponse::json(200, R"({"status":"PENDING_REVIEW"})"),
                          FakeResponse::json(200, approved())});
    EnrollArgs a = args("  abcdefghjklmnpqrstuvwxyz23456789 ");
    a.server += "//";  // trailing slashes give the same URLs
    auto r = run(a, config_);
    ASSERT_TRUE(r) << r.error().render();

    auto reqs = cp_.requests();
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, kRegister);
    EXPECT_EQ(reqs[0].header("User-Agent"), "veltrane-agent-server/1.0.75");
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    EXPECT_FALSE(reqs[0].header("Authorization"));
    auto body = nlohmann::ordered_json::parse(reqs[0].body);
    std::vector<std::string> keys;
    for (const auto& [k, v] : body.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"installToken", "deviceProfile", "agentVersion"}));
    EXPECT_EQ(body["installToken"], kToken);
    EXPECT_EQ(body["agentVersion"], "1.0.75");
    EXPECT_EQ(body["deviceProfile"]["hostname"], "host-under-test");
    EXPECT_EQ(body["deviceProfile"]["os_type"], "debian");
    EXPECT_EQ(body["deviceProfile"]["pkg_family"], "apt");
    for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(reqs[i].path, status_path("e-1"));

    struct stat st {};
    ASSERT_EQ(::stat(config_.identity_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto identity = nlohmann::ordered_json::parse(slurp(config_.identity_path));
    keys.clear();
    for (const auto& [k, v] : identity.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "agent_id", "tenant_id", "client_id", "asset_id", "credential_id", "server",
                        "enrolled_at", "agent_variant", "signing_public_key", "signing_key_id"}));
    EXPECT_EQ(identity["agent_id"], "agent-9");
    EXPECT_EQ(identity["tenant_id"], "t-1");
    EXPECT_TRUE(identity["client_id"].is_null());
    EXPECT_EQ(identity["server"], a.server);  // exactly as given
    EXPECT_EQ(identity["signing_public_key"], "PUBKEY");
    EXPECT_EQ(stored_token(), "access-secret-1");

    EXPECT_EQ(progress_.str(),
              "Enrollment submitted (id=e-1). Waiting for admin approval in the MSP portal…\n"
              "  … still pending admin approval (attempt 1)\n"
              "\n"
              "✔ Enrollment approved.\n"
              "  Agent ID:      agent-9\n"
              "  Identity file: " +
                  config_.identity_path.string() +
                  "\n"
                  "  Next:          sudo systemctl start veltrane-agent-server\n");
    EXPECT_TRUE(cap.has_event("enroll.begin"));
    EXPECT_TRUE(cap.has_event("enroll.pending_review"));
    EXPECT_TRUE(cap.has_event("enroll.success"));
    for (const auto& rec : cap.records()) {
        for (const auto& [n, v] : rec.fields) {
            EXPECT_EQ(v.find(kToken), std::string::npos) << n;
            EXPECT_EQ(v.find("access-secret-1"), std::string::npos) << n;
        }
    }

    // The host is enrolled now: a second run refuses before anything is sent.
    cp_.clear_requests();
    auto again = run(args(), config_);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "already enrolled — " + config_.identity_path.string() +
                                           " exists. Remove it first if you intend to re-enroll.");
    EXPECT_TRUE(cp_.requests().empty());
}

TEST_F(EnrollFlow, ConflictResumesThePendingEnrollment) {
    rmm_base::log::ScopedCapture cap;
    cp_.respond("POST", kRegister,
                FakeResponse::json(409, R"({"code":"ALREADY_PENDING","enrollmentId":"abc"})"));
    cp_.respond("GET", status_path("abc"), FakeResponse::json(200, approved("")));
    auto r = run(args(), config_);
    ASSERT_TRUE(r) << r.error().render();
    EXPECT_TRUE(progress_.str().starts_with(
        "Device already awaiting approval (id=abc). Resuming poll for admin approval…\n"));
    auto ev = cap.with_event("enroll.already_pending");
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].message, "device already awaiting approval — resuming poll");
    auto identity = nlohmann::ordered_json::parse(slurp(config_.identity_path));
    EXPECT_FALSE(identity.contains("signing_public_key"));
    EXPECT_TRUE(identity["tenant_id"].is_null());
}

TEST_F(EnrollFlow, HostileIdsFromTheServerFailTheRunAndWriteNothing) {
    using namespace std::string_literals;
    // Each answer is refused whole: no identity, no sealed token, no id on the terminal.
    const std::string bad_ids[] = {"a/../../admin/x?y=1#", "..", "a\nb", "a\0b"s, "a.b",
                                   std::string(129, 'a'),  "x y"};
    for (const auto& bad : bad_ids) {
        const std::string quoted = nlohmann::json(bad).dump();
        struct Answer {
            unsigned register_status;
            std::string register_body;
            std::string approved_body;
            std::string field;
        };
        const Answer answers[] = {
            {201, R"({"status":"PENDING_REVIEW","enrollmentId":"e-1"})",
             R"({"status":"APPROVED","agentId":)" + quoted +
                 R"(,"credentialId":"c","accessToken":"access-secret-1"})",
             "agentId"},
            {201, R"({"status":"PENDING_REVIEW","enrollmentId":"e-1"})",
             approved(R"(,"tenantId":)" + quoted), "tenantId"},
        };
        for (const auto& a : answers) {
            FakeControlPlane cp;
            cp.respond("POST", kRegister, FakeResponse::json(a.register_status, a.register_body));
            cp.respond("GET", status_path("e-1"), FakeResponse::json(200, a.approved_body));
            EnrollArgs args_for = args();
            args_for.server = cp.base_url() + "/api/v2";
            progress_.str("");
            auto r = run(args_for, config_);
            ASSERT_FALSE(r) << a.field << " " << a.register_body;
            EXPECT_EQ(
                r.error().message(),
                "server sent an invalid " + a.field +
                    " (expected 1 to 128 bytes without '.', '*', '>', '/', white space or control "
                    "characters)");
            EXPECT_FALSE(fs::exists(config_.identity_path));
            EXPECT_FALSE(fs::exists(config_.config_dir / "credentials.enc")) << a.field;
            if (bad.size() > 1) {
                EXPECT_EQ(progress_.str().find(bad), std::string::npos);
            }
            for (const auto& req : cp.requests())
                EXPECT_EQ(req.path.find("admin"), std::string::npos);
        }
    }
}

// The ids an agent can stand on: one NATS subject token and one path segment. Enrollment
// takes from the server exactly the agent and tenant ids that the daemon's identity reader
// takes, so an agent that enrolled also starts with its identity.
TEST_F(EnrollFlow, EnrollmentAndTheDaemonTakeTheSameIds) {
    using namespace std::string_literals;
    struct Case {
        std::string id;
        bool ok;
    };
    const Case cases[] = {
        {"agent:1+x=@y", true},
        {"tenant=", true},
        {"@", true},
        {"caf\xc3\xa9-\xe6\x97\xa5", true},  // letters of any script
        {"a\\b%2F~!$&'()", true},
        {std::string(128, 'a'), true},
        {std::string(129, 'a'), false},
        {"a.b", false},
        {"..", false},
        {"a*", false},
        {"a>", false},
        {"a/b", false},
        {"a b", false},
        {"a\tb", false},
        {"a\nb", false},
        {"a\0b"s, false},
        {"a\x01", false},
        {"a\x7f", false},
        {"a\xc2\x85z", false},      // NEL, a control character
        {"a\xc2\xa0z", false},      // no-break space
        {"a\xe3\x80\x80z", false},  // ideographic space
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(nlohmann::json(c.id).dump());
        const std::string quoted = nlohmann::json(c.id).dump();
        fs::remove_all(config_.config_dir);
        FakeControlPlane cp;
        cp.respond("POST", kRegister,
                   FakeResponse::json(201, R"({"status":"PENDING_REVIEW","enrollmentId":"e-1"})"));
        cp.respond("GET", status_path("e-1"),
                   FakeResponse::json(200, R"({"status":"APPROVED","agentId":)" + quoted +
                                               R"(,"credentialId":"c","accessToken":"x",)" +
                                               R"("tenantId":)" + quoted + "}"));
        EnrollArgs a = args();
        a.server = cp.base_url() + "/api/v2";
        auto r = run(a, config_);
        ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().render());
        if (c.ok) {
            const auto id =
                veltrane_agent_server::cli::daemon::load_identity(config_.identity_path);
            ASSERT_TRUE(id);
            EXPECT_EQ(id->agent_id, c.id);
            EXPECT_EQ(id->tenant_id, c.id);
        } else {
            EXPECT_EQ(r.error().message().rfind("server sent an invalid agentId (", 0), 0u)
                << r.error().message();
            EXPECT_FALSE(fs::exists(config_.identity_path));
        }
        // The daemon's reader alike, on an identity written by hand.
        for (const auto& json : {R"({"agent_id":)" + quoted + R"(,"tenant_id":"t"})",
                                 R"({"agent_id":"a","tenant_id":)" + quoted + "}"}) {
            const auto file = root_ / "by-hand.json";
            std::ofstream(file, std::ios::trunc) << json;
            EXPECT_EQ(veltrane_agent_server::cli::daemon::load_identity(file).has_value(), c.ok)
                << json;
        }
    }
}

TEST_F(EnrollFlow, AResumedEnrollmentIdIsOneEncodedSegment) {
    // An operator's id is sent, never able to change the path it is put in.
    EnrollArgs a = args(std::nullopt);
    a.enrollment_id = "ho/../../admin/x?y=1#";
    cp_.respond("GET", "/", FakeResponse::json(200, approved()));
    auto r = run(a, config_);
    ASSERT_TRUE(r) << r.error().render();
    ASSERT_FALSE(cp_.requests().empty());
    EXPECT_EQ(cp_.requests()[0].target,
              std::string(kRegister) + "/ho%2F..%2F..%2Fadmin%2Fx%3Fy%3D1%23/status");
}

TEST_F(EnrollFlow, PollProblemsAreOnlyWarnedAbout) {
    rmm_base::log::ScopedCapture cap;
    cp_.respond("POST", kRegister,
                FakeResponse::json(201, R"({"status":"PENDING_REVIEW","enrollmentId":"e-2"})"));
    cp_.respond_sequence(
        "GET", status_path("e-2"),
        {FakeResponse::json(503, "busy"), FakeResponse::json(200, "{not json"),
         FakeResponse::json(200, R"({"status":"SOMETHING_NEW"})"),
         FakeResponse::json(200, R"({"status":"APPROVED","agentId":"a","credentialId":"c"})")});
    auto r = run(args(), config_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "APPROVED response missing accessToken");
    auto http = cap.with_event("enroll.poll.http_error");
    ASSERT_EQ(http.size(), 1u);
    EXPECT_EQ(http[0].field("status"), "503");
    EXPECT_EQ(http[0].field("attempt"), "1");
    auto parse = cap.with_event("enroll.poll.parse_error");
    ASSERT_EQ(parse.size(), 1u);
    EXPECT_EQ(parse[0].field("body"), "{not json");
    EXPECT_EQ(cap.with_event("enroll.poll.unknown_status").at(0).field("status"), "SOMETHING_NEW");
    // Nothing was stored or written.
    EXPECT_FALSE(fs::exists(config_.config_dir / "credentials.enc"));
    EXPECT_FALSE(fs::exists(config_.identity_path));
}

TEST_F(EnrollFlow, RejectionAndTheAttemptCap) {
    cp_.respond("GET", status_path("rej"), FakeResponse::json(200, R"({"status":"REJECTED"})"));
    cp_.respond("GET", status_path("slow"),
                FakeResponse::json(200, R"({"status":"PENDING_REVIEW"})"));
    EnrollArgs a = args(std::nullopt);
    a.enrollment_id = "rej";
    auto rejected = run(a, config_);
    ASSERT_FALSE(rejected);
    EXPECT_EQ(rejected.error().message(), "enrollment rejected by admin");
    EXPECT_EQ(progress_.str(), "Resuming enrollment id=rej\n");

    progress_.str("");
    config_.max_attempts = 25;
    a.enrollment_id = "slow";
    auto capped = run(a, config_);
    ASSERT_FALSE(capped);
    EXPECT_EQ(capped.error().message(), "timeout waiting for admin approval (25 attempts)");
    EXPECT_EQ(cp_.count("GET", status_path("slow")), 25u);
    EXPECT_EQ(progress_.str(),
              "Resuming enrollment id=slow\n"
              "  … still pending admin approval (attempt 1)\n"
              "  … still pending admin approval (attempt 11)\n"
              "  … still pending admin approval (attempt 21)\n");
}

TEST_F(EnrollFlow, TransportFailureDuringPollingEndsTheRun) {
    cp_.respond("POST", kRegister,
                FakeResponse::json(201, R"({"status":"PENDING_REVIEW","enrollmentId":"e-x"})"));
    cp_.respond("GET", std::string(kRegister) + "/", FakeResponse::drop());
    auto r = run(args(), config_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "GET status");
    ASSERT_EQ(r.error().chain().size(), 2u);
    EXPECT_EQ(cp_.count("GET", "/"), 1u);  // not retried
    EXPECT_EQ(cp_.requests().back().path, std::string(kRegister) + "/e-x/status");
}

TEST_F(EnrollFlow, RegistrationFailures) {
    cp_.respond("POST", kRegister, FakeResponse::json(400, R"({"error":"bad token"})"));
    auto r = run(args(), config_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), R"(register HTTP 400: {"error":"bad token"})");
    EXPECT_FALSE(fs::exists(config_.config_dir));  // nothing written

    const std::string dead = cp_.base_url();
    cp_.stop();
    EnrollArgs a = args();
    a.server = dead + "/api/v2";
    auto down = run(a, config_);
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().message(), "POST register");
    ASSERT_EQ(down.error().chain().size(), 2u);
    EXPECT_NE(down.error().chain()[1].find("connection failed"), std::string::npos);
}

TEST_F(EnrollFlow, TokenFromADescriptorAndTheChecksBeforeIt) {
    cp_.respond("POST", kRegister,
                FakeResponse::json(201, R"({"status":"PENDING_REVIEW","enrollmentId":"fd-1"})"));
    cp_.respond("GET", status_path("fd-1"), FakeResponse::json(200, approved()));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string code = std::string(kToken) + "\n";
    ASSERT_EQ(::write(fds[1], code.data(), code.size()), static_cast<ssize_t>(code.size()));
    ::close(fds[1]);
    EnrollArgs a = args(std::nullopt);
    a.code_fd = fds[0];
    auto r = run(a, config_);
    ASSERT_TRUE(r) << r.error().render();
    EXPECT_EQ(nlohmann::json::parse(cp_.requests().at(0).body)["installToken"], kToken);
    EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);

    // Checks that come first: no token option, the server, an existing identity (also when
    // resuming, and before a descriptor is read).
    cp_.clear_requests();
    EnrollArgs none = args(std::nullopt);
    auto n = run(none, config_);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message(),
              "provide --install-token <TOKEN>, --code-fd <FD>, or --enrollment-id <ID>");

    EnrollArgs plain = args();
    plain.server = "http://10.0.0.1/api/v2";
    EXPECT_EQ(run(plain, config_).error().message(),
              "--server must be an https:// URL (http:// allowed only for localhost)");

    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], "X", 1), 1);
    EnrollArgs resume = args(std::nullopt);
    resume.code_fd = fds[0];
    resume.enrollment_id = "fd-1";
    auto refused = run(resume, config_);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message().starts_with("already enrolled — "));
    EXPECT_NE(::fcntl(fds[0], F_GETFD), -1);  // not read, not closed
    ::close(fds[0]);
    ::close(fds[1]);

    // A token option wins over the descriptor, which stays unread.
    fs::remove(config_.identity_path);
    ASSERT_EQ(::pipe(fds), 0);
    EnrollArgs both = args("short");
    both.code_fd = fds[0];
    auto bad = run(both, config_);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(),
              "install token must be 32 characters from the set [A-Z2-9], got 5 chars");
    EXPECT_NE(::fcntl(fds[0], F_GETFD), -1);
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_TRUE(cp_.requests().empty());
}

}  // namespace
