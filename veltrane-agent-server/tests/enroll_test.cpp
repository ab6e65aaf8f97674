// Enrollment pieces that need no control plane: argument checks, answer interpretation,
// the device profile from a fixture root and the identity file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "veltrane_agent_server/cli/enroll_flow.hpp"

namespace fs = std::filesystem;
using namespace veltrane_agent_server::cli::enroll;

namespace {

class TempDir {
  public:
    TempDir() {
        char tmpl[] = "/tmp/enroll-test-XXXXXX";
        path_ = ::mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }
    fs::path write(const std::string& rel, const std::string& text, mode_t mode = 0644) const {
        fs::path p = path_ / rel;
        fs::create_directories(p.parent_path());
        {
            std::ofstream out(p, std::ios::binary | std::ios::trunc);
            out << text;
        }
        ::chmod(p.c_str(), mode);
        return p;
    }

  private:
    fs::path path_;
};

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(EnrollChecks, ServerUrlNeedsHttpsExceptOnLoopback) {
    for (const char* ok :
         {"https://cp.example.com/api/v2", "https://cp.example.com/api/v2//",
          "http://localhost:8080/api/v2", "http://127.0.0.1/api/v2", "http://localhost",
          // Any https text passes here; the client judges the rest at the first request.
          "https://",
          "https://cp\xef\xbc\x8f"
          "evil.example/"}) {
        EXPECT_TRUE(check_server_url(ok)) << ok;
    }
    for (const char* bad :
         {"http://10.0.0.1/api/v2", "http://localhost.example/api/v2", "http://[::1]:8080/api/v2",
          "http://127.0.0.1.nip.example/api", "http://localhost@evil.example/api",
          "http://127.0.0.10/api", "HTTPS://cp.example.com/api/v2", "ftp://cp.example.com/",
          "cp.example.com/api", "", "http://"}) {
        auto r = check_server_url(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message(),
                  "--server must be an https:// URL (http:// allowed only for localhost)");
    }
}

TEST(EnrollChecks, InstallTokenFormatNeverEchoesTheToken) {
    EXPECT_TRUE(check_install_token("ABCDEFGHJKLMNPQRSTUVWXYZ23456789"));
    struct Case {
        std::string token;
        std::string expected_tail;
    };
    const std::vector<Case> cases = {
        {"ABCDEFGHJKLMNPQRSTUVWXYZ2345678", "got 31 chars"},
        {"ABCDEFGHJKLMNPQRSTUVWXYZ234567899", "got 33 chars"},
        {"0BCDEFGHJKLMNPQRSTUVWXYZ23456789", "got 32 chars"},
        {"ABCDEFGHJKLMNPQRSTUVWXYZ2345678"
         "1",
         "got 32 chars"},
        // The length is counted in characters.
        {"ABCDEFGHJKLMNPQRSTUVWXYZ2345678\xc3\x89", "got 32 chars"},
        {"ABCDEFGHJKLMNPQRSTUVWXYZ2345678\xc3\x89Z", "got 33 chars"},
        {"", "got 0 chars"},
    };
    for (const auto& c : cases) {
        auto r = check_install_token(c.token);
        ASSERT_FALSE(r) << c.token;
        EXPECT_EQ(r.error().message(),
                  "install token must be 32 characters from the set [A-Z2-9], got " +
                      c.expected_tail.substr(4));
        if (!c.token.empty()) {
            EXPECT_EQ(r.error().message().find(c.token.substr(0, 8)), std::string::npos);
        }
    }
}

TEST(EnrollChecks, BodyExcerptCutsOnCharacterBoundaries) {
    EXPECT_EQ(body_excerpt(std::string(200, 'a'), 200), std::string(200, 'a'));
    EXPECT_EQ(body_excerpt(std::string(300, 'a'), 200), std::string(200, 'a') + "… (300 bytes)");
    // "é" is two bytes at offsets 199-200: the cut moves back to 199.
    std::string body = std::string(199, 'a') + "\xc3\xa9" + std::string(99, 'b');
    EXPECT_EQ(body_excerpt(body, 200), std::string(199, 'a') + "… (300 bytes)");
    EXPECT_EQ(trim_server("https://h/api/v2//"), "https://h/api/v2");
}

TEST(EnrollChecks, RegisterAnswers) {
    auto submitted = interpret_register_response(
        201, R"({"status":"PENDING_REVIEW","enrollmentId":"e-1","x":1})");
    ASSERT_TRUE(submitted);
    EXPECT_EQ(submitted->kind, RegisterOutcome::Kind::Submitted);
    EXPECT_EQ(submitted->enrollment_id, "e-1");

    auto pending =
        interpret_register_response(409, R"({"code":"ALREADY_PENDING","enrollmentId":"abc"})");
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->kind, RegisterOutcome::Kind::AlreadyPending);
    EXPECT_EQ(pending->enrollment_id, "abc");
    // The id is kept exactly as sent, spaces included.
    auto spaced =
        interpret_register_response(409, R"({"code":"ALREADY_PENDING","enrollmentId":" abc "})");
    ASSERT_TRUE(spaced);
    EXPECT_EQ(spaced->enrollment_id, " abc ");

    struct Case {
        std::uint16_t status;
        std::string body;
        std::string message;
        std::size_t chain;
    };
    const std::string long_body(300, 'x');
    const std::vector<Case> cases = {
        {409, R"({"code":"OTHER","enrollmentId":"abc"})",
         R"(register HTTP 409: {"code":"OTHER","enrollmentId":"abc"})", 1},
        {409, R"({"code":"ALREADY_PENDING","enrollmentId":"   "})",
         R"(register HTTP 409: {"code":"ALREADY_PENDING","enrollmentId":"   "})", 1},
        {409, "not json", "register HTTP 409: not json", 1},
        {201, R"({"status":"PENDING_REVIEW"})", "register response missing enrollmentId", 1},
        {200, R"({"status":"APPROVED"})", "register unexpected status 'APPROVED' (message: None)",
         1},
        {200, R"({"status":"DENIED","message":"quota \"full\""})",
         R"(register unexpected status 'DENIED' (message: Some("quota \"full\"")))", 1},
        {200, "{oops", "parse register response: {oops", 2},
        {200, R"({"enrollmentId":"e"})", R"(parse register response: {"enrollmentId":"e"})", 2},
        {500, long_body, "register HTTP 500: " + std::string(200, 'x') + "… (300 bytes)", 1},
        {302, "", "register HTTP 302: ", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = interpret_register_response(c.status, c.body);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.message);
        EXPECT_EQ(r.error().chain().size(), c.chain);
    }
}

TEST(EnrollChecks, RequireNonblankAndStatusParsing) {
    EXPECT_EQ(require_nonblank(std::string(" a "), "agentId").value(), " a ");
    EXPECT_EQ(require_nonblank(std::nullopt, "accessToken").error().message(),
              "APPROVED response missing accessToken");
    EXPECT_EQ(require_nonblank(std::string(" \t"), "agentId").error().message(),
              "APPROVED response field agentId is empty/whitespace");

    auto s =
        parse_status_response(R"({"status":"APPROVED","agentId":"a","tenantId":null,"extra":[1]})");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->agent_id, "a");
    EXPECT_FALSE(s->tenant_id);
    EXPECT_FALSE(parse_status_response(R"({"agentId":"a"})"));
    EXPECT_FALSE(parse_status_response(R"({"status":"APPROVED","agentId":5})"));
    EXPECT_FALSE(parse_status_response(R"({"status":"APPROVED","status":"REJECTED"})"));
}

TEST(EnrollChecks, CodeFromDescriptor) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string code = "  abcdefghjklmnpqrstuvwxyz23456789\n";
    ASSERT_EQ(::write(fds[1], code.data(), code.size()), static_cast<ssize_t>(code.size()));
    ::close(fds[1]);
    auto t = read_code_from_fd(fds[0]);
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, "ABCDEFGHJKLMNPQRSTUVWXYZ23456789");
    EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);  // closed

    auto neg = read_code_from_fd(-1);
    ASSERT_FALSE(neg);
    EXPECT_EQ(neg.error().message(), "--code-fd must be a non-negative file descriptor, got -1");

    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], "\xff\xfe", 2), 2);
    ::close(fds[1]);
    auto bad = read_code_from_fd(fds[0]);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "read code from fd");
    ASSERT_EQ(bad.error().chain().size(), 2u);

    auto closed = read_code_from_fd(1000);  // not open
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().chain().at(1), "Bad file descriptor (os error 9)");

    // A descriptor that never ends (here /dev/zero) is read no further than 64 KiB.
    const int zero = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(zero, 0);
    auto endless = read_code_from_fd(zero);
    ASSERT_FALSE(endless);
    EXPECT_EQ(endless.error().message(), "read code from fd");
    EXPECT_EQ(endless.error().chain().at(1), "File too large (os error 27)");
}

TEST(DeviceProfile, FromAFixtureRoot) {
    TempDir t;
    t.write("root/etc/hostname", "  web-01.example \n");
    t.write(
        "root/etc/os-release",
        "NAME=\"Ubuntu\"\n ID=indented\nID=\"ubuntu\"\r\nVERSION_ID=\"22.04\"\nID_LIKE=debian\n");
    t.write("root/proc/cpuinfo",
            "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R) CPU @ "
            "2.20GHz : extra\n"
            "model name\t: second\n");
    t.write("root/proc/meminfo", "MemFree:  100 kB\nMemTotal:       16303252 kB\n");
    t.write("root/sys/class/dmi/id/product_uuid", "4C4C4544-0042-3510-8052-B4C04F384E32\n");
    t.write("root/etc/machine-id", "0123456789abcdef0123456789abcdef\n");
    t.write("bin/uname", "#!/bin/sh\necho '6.1.0-test'\n", 0755);
    ProfileSources src{t.path() / "root", "/bin/false", (t.path() / "bin/uname").string()};

    const DeviceFacts p = gather_device_profile(src);
    EXPECT_EQ(p.hostname, "web-01.example");
    EXPECT_EQ(p.os_type, "ubuntu");
    EXPECT_EQ(p.os_version, "22.04");
    EXPECT_EQ(p.kernel, "6.1.0-test");
    EXPECT_EQ(p.cpu_model, "Intel(R) Xeon(R) CPU @ 2.20GHz");
    EXPECT_EQ(p.mem_total_mb, 15921u);
    EXPECT_EQ(p.package_manager, rmm_common::PackageManager::Apt);
    EXPECT_EQ(p.hardware_uuid, "4C4C4544-0042-3510-8052-B4C04F384E32");  // case kept
    ASSERT_TRUE(p.cpu_cores);
    EXPECT_GE(*p.cpu_cores, 1u);

    const auto doc = device_profile_json(p);
    const std::string json = doc.dump();
    std::vector<std::string> keys;
    for (const auto& [k, v] : doc.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"hostname", "os_type", "os_version", "kernel",
                                              "cpu_model", "cpu_cores", "mem_total_mb",
                                              "pkg_family", "hardware_uuid", "agent_variant"}));
    EXPECT_NE(json.find(R"("agent_variant":"linux-server")"), std::string::npos);
    EXPECT_EQ(doc["pkg_family"], "apt");

    // The package-manager family comes from the os-release under the root.
    t.write("root/etc/os-release", "ID=fedora\n");
    EXPECT_EQ(device_profile_json(gather_device_profile(src))["pkg_family"], "dnf");
    // When os-release tells nothing, the programs on the profile's PATH do.
    t.write("root/etc/os-release", "ID=unheard-of\n");
    t.write("pm/zypper", "");
    src.search_path = (t.path() / "pm").string();
    EXPECT_EQ(device_profile_json(gather_device_profile(src))["pkg_family"], "zypper");
}

TEST(DeviceProfile, FallbacksAndScreening) {
    TempDir t;
    t.write("root/etc/hostname", "");  // readable: no command is tried
    t.write("root/proc/cpuinfo", "processor : 0\n");
    t.write("root/proc/meminfo", "MemTotal:  1023 kB\n");
    t.write("root/sys/class/dmi/id/product_uuid", "00000000-0000-0000-0000-000000000000\n");
    t.write("root/etc/machine-id", "Not Specified\n");
    t.write("bin/hostname", "#!/bin/sh\necho from-command\n", 0755);
    t.write("bin/uname", "#!/bin/sh\necho 6.1\nexit 1\n", 0755);
    ProfileSources src{t.path() / "root", (t.path() / "bin/hostname").string(),
                       (t.path() / "bin/uname").string()};
    const DeviceFacts p = gather_device_profile(src);
    EXPECT_EQ(p.hostname, "");
    EXPECT_EQ(p.os_type, "linux");
    EXPECT_EQ(p.os_version, "unknown");
    EXPECT_EQ(p.kernel, "unknown");  // non-zero exit
    EXPECT_FALSE(p.cpu_model);
    EXPECT_EQ(p.mem_total_mb, 0u);
    EXPECT_EQ(p.hardware_uuid, "");
    EXPECT_TRUE(device_profile_json(p).contains("cpu_model"));
    EXPECT_TRUE(device_profile_json(p)["cpu_model"].is_null());

    // No hostname file: the command's output, whatever its exit status.
    fs::remove(t.path() / "root/etc/hostname");
    t.write("bin/hostname", "#!/bin/sh\nprintf ' from-command \\n'\nexit 3\n", 0755);
    EXPECT_EQ(gather_device_profile(src).hostname, "from-command");
    src.hostname_program = (t.path() / "bin/missing").string();
    src.uname_program = (t.path() / "bin/missing").string();
    EXPECT_EQ(gather_device_profile(src).hostname, "unknown");
    EXPECT_EQ(gather_device_profile(src).kernel, "unknown");

    // A rejected product UUID gives way to the machine id.
    t.write("root/etc/machine-id", "0123456789ABCDEF0123456789abcdef\n");
    EXPECT_EQ(gather_device_profile(src).hardware_uuid, "0123456789ABCDEF0123456789abcdef");

    for (const char* rejected : {"ffffffff-ffff-ffff-ffff-ffffffffffff", "DEFAULT STRING",
                                 "Not Available", "abc", "a-b-c-d-e-f-g", "not specified"})
        EXPECT_FALSE(hardware_id_acceptable(rejected)) << rejected;
    EXPECT_TRUE(hardware_id_acceptable("  12345678  "));
}

// Files the profile reads are taken to 4 MiB as UTF-8: an endless device in their place (a link
// to /dev/zero) or bytes that are not UTF-8 read as unreadable, and the field falls back.
TEST(DeviceProfile, EndlessOrUndecodableFilesReadAsUnreadable) {
    TempDir t;
    t.write("root/etc/hostname", "host\n");
    fs::create_directories(t.path() / "root/proc");
    fs::create_directories(t.path() / "root/sys/class/dmi/id");
    fs::create_symlink("/dev/zero", t.path() / "root/proc/cpuinfo");
    fs::create_symlink("/dev/zero", t.path() / "root/proc/meminfo");
    fs::create_symlink("/dev/zero", t.path() / "root/sys/class/dmi/id/product_uuid");
    t.write("root/etc/machine-id", "0123456789abcdef0123456789abcdef\n");
    t.write("bin/uname", "#!/bin/sh\necho 6.1\n", 0755);
    ProfileSources src{t.path() / "root", "/bin/false", (t.path() / "bin/uname").string()};
    DeviceFacts p = gather_device_profile(src);
    EXPECT_EQ(p.hostname, "host");
    EXPECT_FALSE(p.cpu_model);
    EXPECT_FALSE(p.mem_total_mb);
    EXPECT_EQ(p.hardware_uuid, "0123456789abcdef0123456789abcdef");  // the machine id instead

    fs::remove(t.path() / "root/etc/machine-id");
    fs::create_symlink("/dev/zero", t.path() / "root/etc/machine-id");
    EXPECT_EQ(gather_device_profile(src).hardware_uuid, "");
    fs::remove(t.path() / "root/etc/machine-id");
    t.write("root/etc/machine-id",
            "0123456789abcdef\xff\xfe"
            "0123456789abcd\n");
    EXPECT_EQ(gather_device_profile(src).hardware_uuid, "");
}

TEST(Identity, FileHasFixedKeysModeAndNoTrailingNewline) {
    TempDir t;
    const fs::path path = t.path() / "etc/agent/identity.json";
    Identity id;
    id.agent_id = "agent-1";
    id.credential_id = "cred-1";
    id.server = "https://cp.example.com/api/v2/";
    id.enrolled_at = "2026-12-14T06:00:00.123+00:00";
    ::umask(022);
    ASSERT_TRUE(write_identity(path, id));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(slurp(path),
              "{\n"
              "  \"agent_id\": \"agent-1\",\n"
              "  \"tenant_id\": null,\n"
              "  \"client_id\": null,\n"
              "  \"asset_id\": null,\n"
              "  \"credential_id\": \"cred-1\",\n"
              "  \"server\": \"https://cp.example.com/api/v2/\",\n"
              "  \"enrolled_at\": \"2026-12-14T06:00:00.123+00:00\",\n"
              "  \"agent_variant\": \"linux-server\"\n"
              "}");
    EXPECT_FALSE(fs::exists(t.path() / "etc/agent/identity.json.tmp"));

    // With signing keys they come last; a stale temporary symlink is replaced, not followed.
    id.tenant_id = "t";
    id.signing_public_key = "AAAA";
    id.signing_key_id = "k1";
    const fs::path victim = t.write("victim", "keep");
    fs::create_symlink(victim, t.path() / "etc/agent/identity.json.tmp");
    ASSERT_TRUE(write_identity(path, id));
    EXPECT_EQ(slurp(victim), "keep");
    auto doc = nlohmann::ordered_json::parse(slurp(path));
    std::vector<std::string> keys;
    for (const auto& [k, v] : doc.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "agent_id", "tenant_id", "client_id", "asset_id", "credential_id", "server",
                        "enrolled_at", "agent_variant", "signing_public_key", "signing_key_id"}));

    // A rename onto a directory fails with both paths named.
    const fs::path dir_target = t.path() / "dir.json";
    fs::create_directories(dir_target / "x");
    auto r = write_identity(dir_target, id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "rename " + (t.path() / "dir.json.tmp").string() + " → " + dir_target.string());
}

TEST(Identity, EnrolledAtUsesTheFewestFractionDigits) {
    using namespace std::chrono;
    const system_clock::time_point base{seconds(1765692000)};
    EXPECT_EQ(format_enrolled_at(base), "2025-12-14T06:00:00+00:00");
    EXPECT_EQ(format_enrolled_at(base + milliseconds(120)), "2025-12-14T06:00:00.120+00:00");
    EXPECT_EQ(format_enrolled_at(base + microseconds(123456)), "2025-12-14T06:00:00.123456+00:00");
    EXPECT_EQ(format_enrolled_at(base + nanoseconds(123456789)),
              "2025-12-14T06:00:00.123456789+00:00");
}

}  // namespace
