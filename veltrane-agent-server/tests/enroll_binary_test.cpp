// `veltrane-agent-server enroll` as an administrator runs it: the real binary against the
// fake control plane. The fixed configuration directory is replaced by a tmpfs inside a
// private mount namespace (needs root), so the host's /etc is never touched.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <rmm_base/process.hpp>
#include <rmm_credentials/init.hpp>

// The fake control plane is compiled in directly while this binary's link line does not
// carry the test kit.
#include <rmm_testing/fake_control_plane.hpp>
#include <rmm_testing/mount_ns.hpp>
#include <rmm_testing/temp_dir.hpp>

namespace fs = std::filesystem;
namespace process = rmm_base::process;
using rmm_testing::FakeControlPlane;
using rmm_testing::FakeResponse;

namespace {

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

Outcome run(const std::string& program, std::vector<std::string> args) {
    process::Command cmd{
        .program = program, .args = std::move(args), .env = process::current_env()};
    process::env_remove(cmd.env, "JOURNAL_STREAM");
    process::env_set(cmd.env, "NO_COLOR", "1");
    auto r = process::run(cmd, {.deadline = std::chrono::seconds(60)});
    EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
    if (!r) return {};
    EXPECT_FALSE(r->timed_out);
    return {r->status.code.value_or(-1), r->stdout_bytes, r->stderr_bytes};
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(EnrollBinary, RefusalsEndWithOneErrorBlock) {
    auto no_token = run(VAS_BINARY, {"enroll", "--server", "https://cp.example.com/api/v2"});
    EXPECT_EQ(no_token.status, 1);
    EXPECT_EQ(no_token.err,
              "Error: provide --install-token <TOKEN>, --code-fd <FD>, or --enrollment-id <ID>\n");

    auto plain = run(VAS_BINARY, {"enroll", "--server", "http://localhost.example/api/v2",
                                  "--install-token", "ABCDEFGHJKLMNPQRSTUVWXYZ23456789"});
    EXPECT_EQ(plain.status, 1);
    EXPECT_EQ(plain.err,
              "Error: --server must be an https:// URL (http:// allowed only for localhost)\n");
}

// One `enroll` run inside a private mount namespace with a tmpfs over /etc/opt; what it
// wrote there is copied (modes and owners kept) into `out` for the checks.
struct Enrolled {
    Outcome run;
    std::string rc;
};

Enrolled enroll_in_namespace(const fs::path& out, const std::vector<std::string>& enroll_args) {
    const std::string script =
        "set -u\n"
        "mount -t tmpfs -o mode=0755 tmpfs /etc/opt || exit 90\n"
        "bin=$1; out=$2; shift 2\n"
        "\"$bin\" enroll \"$@\"\n"
        "echo $? > \"$out/rc\"\n"
        "cp -a /etc/opt/veltrane/agent-server/. \"$out/\" 2>/dev/null\n"
        "exit 0\n";
    std::vector<std::string> args = {"--mount",   "--propagation", "private", "/bin/sh",
                                     "-c",        script,          "sh",      VAS_BINARY,
                                     out.string()};
    args.insert(args.end(), enroll_args.begin(), enroll_args.end());
    Enrolled e{run("unshare", std::move(args)), {}};
    EXPECT_EQ(e.run.status, 0) << e.run.err;
    e.rc = slurp(out / "rc");
    return e;
}

TEST(EnrollBinary, EnrollsIntoTheFixedDirectory) {
    RMM_SKIP_WITHOUT_NAMESPACES();
    FakeControlPlane cp;
    cp.respond("POST", "/api/v2/remote/enrollments/register",
               FakeResponse::json(201, R"({"status":"PENDING_REVIEW","enrollmentId":"bin-1"})"));
    cp.respond("GET", "/api/v2/remote/enrollments/register/bin-1/status",
               FakeResponse::json(
                   200, R"({"status":"APPROVED","agentId":"agent-b","credentialId":"cred-b",)"
                        R"("accessToken":"binary-access-token","tenantId":"t-b"})"));

    // The identity and credentials written there are removed however the test ends.
    const rmm_testing::TempDir out_dir("enroll-binary");
    const fs::path& out = out_dir.path();
    const std::string server = cp.base_url() + "/api/v2/";
    auto e = enroll_in_namespace(
        out, {"--server", server, "--code", "ABCDEFGHJKLMNPQRSTUVWXYZ23456789"});
    const Outcome& r = e.run;
    EXPECT_EQ(e.rc, "0\n") << r.err;
    EXPECT_EQ(r.err,
              "Enrollment submitted (id=bin-1). Waiting for admin approval in the MSP portal…\n"
              "\n"
              "✔ Enrollment approved.\n"
              "  Agent ID:      agent-b\n"
              "  Identity file: /etc/opt/veltrane/agent-server/identity.json\n"
              "  Next:          sudo systemctl start veltrane-agent-server\n");
    EXPECT_EQ(r.out.find("binary-access-token"), std::string::npos);  // not in the logs
    EXPECT_EQ(r.out.find("ABCDEFGHJKLMNPQRSTUVWXYZ23456789"), std::string::npos);

    struct stat st {};
    ASSERT_EQ(::stat((out / "identity.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto identity = nlohmann::json::parse(slurp(out / "identity.json"));
    EXPECT_EQ(identity["agent_id"], "agent-b");
    EXPECT_EQ(identity["server"], server);
    auto store = rmm_credentials::init::init_default(out);
    ASSERT_TRUE(store) << store.error().to_string();
    auto token = (*store)->load("bootstrap_token");
    ASSERT_TRUE(token) << token.error().to_string();
    EXPECT_EQ(token->expose(), "binary-access-token");
    const auto reqs = cp.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].header("User-Agent"), "veltrane-agent-server/1.0.75");
}

// The refusals before the registration: the token's length is counted in characters, and an
// https server the client cannot use is refused with the client's reason.
TEST(EnrollBinary, TokenLengthInCharactersAndTheServersOwnFault) {
    RMM_SKIP_WITHOUT_NAMESPACES();
    const rmm_testing::TempDir out_dir("enroll-binary");
    // 31 letters and digits and one two-byte letter: 32 characters, 33 bytes.
    auto token = enroll_in_namespace(
        out_dir.path(), {"--server", "https://cp.example.com/api/v2", "--install-token",
                         "ABCDEFGHJKLMNPQRSTUVWXYZ2345678\xc3\xa9"});
    EXPECT_EQ(token.rc, "1\n");
    EXPECT_EQ(token.run.err,
              "Error: install token must be 32 characters from the set [A-Z2-9], got 32 chars\n");

    // A full-width solidus maps to "/" in the host name's ASCII form.
    auto idn = enroll_in_namespace(out_dir.path(),
                                   {"--server",
                                    "https://cp\xef\xbc\x8f"
                                    "evil.example/api/v2",
                                    "--install-token", "ABCDEFGHJKLMNPQRSTUVWXYZ23456789"});
    EXPECT_EQ(idn.rc, "1\n");
    EXPECT_TRUE(idn.run.err.starts_with("Error: POST register\n\nCaused by:\n")) << idn.run.err;
    EXPECT_NE(idn.run.err.find("bad host name"), std::string::npos) << idn.run.err;
    EXPECT_FALSE(fs::exists(out_dir.path() / "identity.json"));
}

// The enrollment id goes back to the server exactly as it was sent, one encoded path
// segment; only the agent and tenant ids, which form subjects and paths, must be safe ids.
TEST(EnrollBinary, EnrollmentIdsAreTakenAsSent) {
    RMM_SKIP_WITHOUT_NAMESPACES();
    const std::string approved =
        R"({"status":"APPROVED","agentId":"agent-e","credentialId":"cred-e",)"
        R"("accessToken":"access-e","tenantId":"t-e"})";
    struct Case {
        unsigned register_status;
        std::string id;
        std::string status_segment;  // as the poll must send it
    };
    const std::string long_id(200, 'z');
    const Case cases[] = {
        {201, "tenant.one:e+1=", "tenant.one%3Ae%2B1%3D"},
        {201, long_id, long_id},
        {409, "..", "%2E%2E"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        FakeControlPlane cp;
        const std::string body =
            c.register_status == 409
                ? R"({"code":"ALREADY_PENDING","enrollmentId":)" + nlohmann::json(c.id).dump() + "}"
                : R"({"status":"PENDING_REVIEW","enrollmentId":)" + nlohmann::json(c.id).dump() +
                      "}";
        cp.respond("POST", "/api/v2/remote/enrollments/register",
                   FakeResponse::json(c.register_status, body));
        const std::string status_path =
            "/api/v2/remote/enrollments/register/" + c.status_segment + "/status";
        cp.respond("GET", status_path, FakeResponse::json(200, approved));
        const rmm_testing::TempDir out_dir("enroll-binary");
        auto e = enroll_in_namespace(out_dir.path(),
                                     {"--server", cp.base_url() + "/api/v2", "--install-token",
                                      "ABCDEFGHJKLMNPQRSTUVWXYZ23456789"});
        EXPECT_EQ(e.rc, "0\n") << e.run.err;
        EXPECT_NE(e.run.err.find("(id=" + c.id + ")"), std::string::npos) << e.run.err;
        EXPECT_TRUE(fs::exists(out_dir.path() / "identity.json"));
        const auto reqs = cp.requests();
        ASSERT_EQ(reqs.size(), 2u);
        EXPECT_EQ(reqs[1].target, status_path);
    }
}

// The approval's fields are checked in order (agent id, credential id, access token) before
// the agent and tenant ids are judged; nothing is stored when one fails.
TEST(EnrollBinary, ApprovalFieldsAreCheckedInOrder) {
    RMM_SKIP_WITHOUT_NAMESPACES();
    struct Case {
        std::string fields;
        std::string error;
    };
    const Case cases[] = {
        {R"("agentId":"a/b","accessToken":"x")", "APPROVED response missing credentialId"},
        {R"("agentId":"a/b","credentialId":"c","accessToken":" ","tenantId":"t.1")",
         "APPROVED response field accessToken is empty/whitespace"},
        {R"("agentId":"a-1","credentialId":"c","accessToken":"x","tenantId":"t.1")",
         "server sent an invalid tenantId (expected 1 to 128 bytes without '.', '*', '>', '/', "
         "white space or control characters)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fields);
        FakeControlPlane cp;
        cp.respond("POST", "/api/v2/remote/enrollments/register",
                   FakeResponse::json(201, R"({"status":"PENDING_REVIEW","enrollmentId":"o-1"})"));
        cp.respond("GET", "/api/v2/remote/enrollments/register/o-1/status",
                   FakeResponse::json(200, R"({"status":"APPROVED",)" + c.fields + "}"));
        const rmm_testing::TempDir out_dir("enroll-binary");
        auto e = enroll_in_namespace(out_dir.path(),
                                     {"--server", cp.base_url() + "/api/v2", "--install-token",
                                      "ABCDEFGHJKLMNPQRSTUVWXYZ23456789"});
        EXPECT_EQ(e.rc, "1\n");
        EXPECT_TRUE(e.run.err.ends_with("Error: " + c.error + "\n")) << e.run.err;
        EXPECT_FALSE(fs::exists(out_dir.path() / "identity.json"));
        EXPECT_FALSE(fs::exists(out_dir.path() / "credentials.enc"));
    }
}

}  // namespace
