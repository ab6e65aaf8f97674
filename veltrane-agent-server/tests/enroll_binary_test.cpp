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
    // Inside the namespace: a tmpfs over /etc/opt, the enrollment, then copies of what it
    // wrote (modes and owners kept) for the checks below.
    const std::string script =
        "set -u\n"
        "mount -t tmpfs -o mode=0755 tmpfs /etc/opt || exit 90\n"
        "\"$1\" enroll --server \"$2\" --code ABCDEFGHJKLMNPQRSTUVWXYZ23456789\n"
        "echo $? > \"$3/rc\"\n"
        "cp -a /etc/opt/veltrane/agent-server/. \"$3/\" 2>/dev/null\n"
        "exit 0\n";
    auto r = run("unshare", {"--mount", "--propagation", "private", "/bin/sh", "-c", script, "sh",
                             VAS_BINARY, server, out.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(out / "rc"), "0\n") << r.err;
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

}  // namespace
