// Compliance scans and diagnostic bundles end to end: the real binary in its own namespaces,
// signed commands through nats-server, a real lynis audit, and a bundle uploaded over TLS to
// a server on a public-looking address of the test's network namespace.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <rmm_base/crypto.hpp>
#include <rmm_protocol/agent_event.hpp>
#include <rmm_testing/agent_world.hpp>
#include <rmm_testing/command_table.hpp>
#include <rmm_testing/lynis_world.hpp>
#include <rmm_testing/net_ns.hpp>
#include <rmm_testing/own_session.hpp>
#include <rmm_testing/temp_dir.hpp>
#include <rmm_testing/test_pki.hpp>

namespace {

namespace fs = std::filesystem;
namespace rp = rmm_protocol;
using namespace std::chrono_literals;
using rmm_testing::AgentWorld;

constexpr const char* kUploadAddress = "11.0.0.9";
// The wait for the scan's report, once the bundles are done: an audit of twenty groups starts
// about 1,900 short processes (15 s at load 75 on 8 cores); the wait is many times that, for
// a machine loaded to five times its cores.
constexpr auto kScanDeadline = std::chrono::seconds(600);

// The agent and its audit in a scheduling group of their own, not behind the busy tasks of the
// tests CTest runs beside this one (see own_session.hpp).
const bool kOwnSession = rmm_testing::enter_own_session();

struct Received {
    std::string method, target, content_type, body;
};

// HTTPS on one address: reads one request with its Content-Length body, answers 200.
class UploadServer {
  public:
    UploadServer(const rmm_testing::TestPki& pki, const char* address) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_chain_file(ctx_, pki.leaf_chain.c_str());
        SSL_CTX_use_PrivateKey_file(ctx_, pki.leaf_key.c_str(), SSL_FILETYPE_PEM);
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &a.sin_addr);
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::listen(fd_, 8);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~UploadServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
        SSL_CTX_free(ctx_);
    }
    bool bound() const { return bound_; }
    std::uint16_t port() const { return port_; }
    std::vector<Received> received() const {
        std::lock_guard lk(mu_);
        return got_;
    }

  private:
    void serve() {
        for (;;) {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            SSL* ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, c);
            if (SSL_accept(ssl) == 1) handle(ssl);
            SSL_shutdown(ssl);
            SSL_free(ssl);
            ::close(c);
        }
    }
    void handle(SSL* ssl) {
        std::string in;
        char buf[16384];
        std::size_t end;
        while ((end = in.find("\r\n\r\n")) == std::string::npos) {
            const int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) return;
            in.append(buf, static_cast<std::size_t>(n));
        }
        Received r;
        std::istringstream head(in.substr(0, end));
        std::string line;
        std::getline(head, line);
        std::istringstream first(line);
        first >> r.method >> r.target;
        std::size_t length = 0;
        while (std::getline(head, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            std::string lower = line;
            std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
            if (lower.starts_with("content-type:")) r.content_type = line.substr(14);
            if (lower.starts_with("content-length:")) length = std::stoul(line.substr(15));
        }
        r.body = in.substr(end + 4);
        while (r.body.size() < length) {
            const int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) break;
            r.body.append(buf, static_cast<std::size_t>(n));
        }
        {
            std::lock_guard lk(mu_);
            got_.push_back(std::move(r));
        }
        const std::string reply =
            "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
    }
    SSL_CTX* ctx_ = nullptr;
    int fd_ = -1;
    bool bound_ = false;
    std::uint16_t port_ = 0;
    std::thread thread_;
    mutable std::mutex mu_;
    std::vector<Received> got_;
};

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

rp::AgentEvent decode_event(const std::string& data) {
    auto r = rp::codec::decode<rp::AgentEvent>(
        rp::ByteSpan(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
    if (!r) throw std::runtime_error("event does not decode");
    return *r;
}

TEST(ComplianceAndDiagnostics, ScanBundlesUploadAndRefusals) {
    RMM_SKIP_WITHOUT_NAMESPACES();
    if (auto why = rmm_testing::enter_private_netns()) GTEST_FAIL() << *why;
    ASSERT_EQ(std::system((std::string("ip addr add ") + kUploadAddress + "/32 dev lo").c_str()),
              0);

    const rmm_testing::TempDir tmp_dir("e2e-compliance");
    const fs::path tmp = tmp_dir.path();
    const auto pki = rmm_testing::TestPki::create(tmp / "pki", {"upload.localhost"});
    UploadServer server(pki, kUploadAddress);
    ASSERT_TRUE(server.bound());

    // The agent's lynis runs in a bounded world: in its namespace the bounded default
    // profile lies over the host's, and "lynis" starts the real lynis with a search path of
    // the programs lynis names, on the agent's arguments, for twenty of its test groups (the
    // whole audit's progress and report are RealLynis.AuditProgressAndReportAgree's).
    const auto lynis = rmm_testing::LynisWorld::create(tmp / "lynis");
    const auto exec_perms = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec;
    fs::copy_file("/usr/sbin/lynis", lynis.dir / "lynis.real");
    fs::permissions(lynis.dir / "lynis.real", exec_perms);
    const fs::path shim = lynis.dir / "lynis";
    std::ofstream(shim) << "#!/bin/sh\nHOME=" << lynis.home.string() << " PATH=" << lynis.path_env()
                        << " exec " << (lynis.dir / "lynis.real").string()
                        << " \"$@\" --tests-from-group '" << rmm_testing::LynisWorld::kFewerGroups
                        << "'\n";
    fs::permissions(shim, exec_perms);

    rmm_testing::AgentWorldOptions options;
    options.program = VAS_BINARY;
    // What the audit's package-manager queries write stays in the agent's namespace.
    options.overlays = {"/etc", rmm_testing::LynisWorld::kWrittenTree};
    options.setup = {"mount -t tmpfs tmpfs /var/log",
                     "mount --bind " + shim.string() + " /usr/sbin/lynis"};
    // The relay URL names the nats-server by a loopback name (plain ws:// is only allowed
    // there), so the enrolled domain is "localhost" and the upload host lies under it.
    options.nats_host = "localhost";
    AgentWorld world(options);
    world.stage_file(rmm_testing::LynisWorld::kDefaultProfile,
                     rmm_testing::bounded_lynis_profile());
    world.stage_file("/etc/hosts",
                     std::string("127.0.0.1 localhost\n") + kUploadAddress + " upload.localhost\n");
    world.stage_file("/etc/ssl/certs/ca-certificates.crt",
                     read_file("/etc/ssl/certs/ca-certificates.crt") + read_file(pki.root_cert));
    auto& peer = world.peer();
    auto& agent = world.agent();
    const std::size_t events = peer.subscribe(AgentWorld::subject("event.>"));
    const std::size_t replies = peer.subscribe(AgentWorld::subject("reply.>"));
    ASSERT_TRUE(world.start());
    auto logs = [&] {
        return "--- stdout\n" + agent.stdout_text() + "--- stderr\n" + agent.stderr_text();
    };
    ASSERT_TRUE(world.notify().wait_for("READY=1", 120s)) << logs();
    const auto link_deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < link_deadline &&
           agent.stdout_text().find("daemon.nats.") == std::string::npos)
        std::this_thread::sleep_for(100ms);
    ASSERT_NE(agent.stdout_text().find("daemon.nats.up"), std::string::npos) << logs();
    const rmm_testing::CommandTable table(peer, replies, world.signing_key());
    table.wait_answering();

    auto command = [&](const std::string& cid, rp::command_envelope::Command cmd) {
        peer.publish(rmm_testing::command_subject(),
                     table.signed_bytes(rmm_testing::command_envelope("id-" + cid, cid, cmd),
                                        rmm_testing::Sign::Key));
        auto m = peer.next(replies, 240s);
        if (!m) throw std::runtime_error("no reply to " + cid);
        return rmm_testing::decode_reply(m->data);
    };

    // A scan is accepted at once, whatever scanner it names, and runs beside the command
    // loop: lynis audits, and the events carry the name as given.
    auto accepted = command("c-scan", rp::CmdComplianceScan{"scan-e2e", "openscap", "", ""});
    EXPECT_EQ(accepted.correlation_id, "scan-e2e");
    EXPECT_EQ(accepted.status, static_cast<std::int32_t>(rp::ReplyStatus::Completed));
    EXPECT_EQ(accepted.result_json, "");

    // A bundle kept locally.
    const std::string dir = "/var/opt/veltrane/agent-server/diagnostics";
    auto local = command("c-diag", rp::CollectDiagnosticCommand{"e2e", "", "", 1});
    ASSERT_EQ(local.status, static_cast<std::int32_t>(rp::ReplyStatus::Completed))
        << local.error_message;
    EXPECT_EQ(local.correlation_id, "c-diag");
    const auto result = nlohmann::json::parse(local.result_json);
    std::vector<std::string> keys;
    for (auto it = result.begin(); it != result.end(); ++it) keys.push_back(it.key());
    EXPECT_TRUE(local.result_json.starts_with(R"({"bundleId":"e2e","entryCount":13,"sha256":")"))
        << local.result_json;
    EXPECT_TRUE(local.result_json.ends_with(R"(,"uploaded":false})")) << local.result_json;
    const auto listed = world.run_in_agent("cd " + dir + " && stat -c '%a %n' . *.tar.gz && " +
                                           "sha256sum *.tar.gz | cut -d' ' -f1");
    EXPECT_NE(listed.output.find("700 .\n600 veltrane-agent-server-"), std::string::npos)
        << listed.output;
    EXPECT_NE(listed.output.find(result["sha256"].get<std::string>()), std::string::npos)
        << listed.output;

    // A bundle uploaded: the exact bytes arrive and the local copy is gone.
    const std::string url = "https://upload.localhost:" + std::to_string(server.port()) +
                            "/bucket/obj.tgz?X-Amz-Signature=e2esecretsig";
    auto uploaded = command("c-up", rp::CollectDiagnosticCommand{"up", "", url, 0});
    ASSERT_EQ(uploaded.status, static_cast<std::int32_t>(rp::ReplyStatus::Completed))
        << uploaded.error_code << ": " << uploaded.error_message << logs();
    const auto up = nlohmann::json::parse(uploaded.result_json);
    EXPECT_EQ(up["uploaded"], true);
    const auto got = server.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "PUT");
    EXPECT_EQ(got[0].content_type, "application/gzip");
    EXPECT_EQ(got[0].body.size(), up["sizeBytes"].get<std::size_t>());
    EXPECT_EQ(rmm_base::crypto::sha256_hex(got[0].body), up["sha256"].get<std::string>());
    EXPECT_EQ(world.run_in_agent("ls " + dir + " | grep -c -- '-up.tar.gz'").output, "0\n");

    // A plain-http address is refused before anything is collected.
    auto refused =
        command("c-http", rp::CollectDiagnosticCommand{"", "", "http://x.localhost/b", 0});
    EXPECT_EQ(refused.status, static_cast<std::int32_t>(rp::ReplyStatus::Failed));
    EXPECT_EQ(refused.error_code, "DIAGNOSTIC_COLLECT_FAILED");
    EXPECT_EQ(refused.error_message, "Upload: upload_url must use https");

    // A FIFO nobody writes and a link to an endless device among the collected files: the
    // bundle is written with a note for each, and the command loop answers the next command.
    const std::string etc = "/etc/opt/veltrane/agent-server";
    const std::string swap = "cd " + etc +
                             " && for f in config.yaml policy.yaml; do "
                             "[ -e $f ] && mv $f $f.keep; done; "
                             "mkfifo policy.yaml && ln -s /dev/zero config.yaml";
    ASSERT_EQ(world.run_in_agent(swap).output, "");
    auto special = command("c-special", rp::CollectDiagnosticCommand{"special", "", "", 0});
    world.run_in_agent("cd " + etc +
                       " && rm -f config.yaml policy.yaml && for f in config.yaml policy.yaml; "
                       "do [ -e $f.keep ] && mv $f.keep $f; done; true");
    ASSERT_EQ(special.status, static_cast<std::int32_t>(rp::ReplyStatus::Completed))
        << special.error_message << logs();
    EXPECT_EQ(world
                  .run_in_agent("cd " + dir +
                                " && tar -xzOf *-special.tar.gz config/config.yaml "
                                "config/policy.yaml")
                  .output,
              "<NOT AVAILABLE: not a regular file>\n<NOT AVAILABLE: not a regular file>\n");
    auto next = command("c-next", rp::CollectDiagnosticCommand{"", "", "http://x.localhost/b", 0});
    EXPECT_EQ(next.error_message, "Upload: upload_url must use https");

    // The scan's events: rising progress, then one report, checked against lynis's own file.
    std::vector<std::uint32_t> percents;
    std::optional<rp::ComplianceReportEvent> report;
    std::size_t progress_after_report = 0;
    const auto deadline = std::chrono::steady_clock::now() + kScanDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
        auto m = peer.next(events, 10s);
        if (!m) continue;
        if (!m->subject.ends_with(".compliance_progress") &&
            !m->subject.ends_with(".compliance_report"))
            continue;
        const auto ev = decode_event(m->data);
        if (const auto* p = std::get_if<rp::ComplianceProgressEvent>(&*ev.event)) {
            EXPECT_EQ(p->scan_id, "scan-e2e");
            if (report) ++progress_after_report;
            percents.push_back(p->percent);
        } else if (const auto* r = std::get_if<rp::ComplianceReportEvent>(&*ev.event)) {
            EXPECT_FALSE(report) << "a second report";
            report = *r;
            break;
        }
    }
    ASSERT_TRUE(report) << "no compliance report within " << kScanDeadline.count()
                        << " s of the bundles: the bounded lynis audit did not finish\n"
                        << logs();
    EXPECT_EQ(progress_after_report, 0u);
    ASSERT_GT(percents.size(), 20u);
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    EXPECT_EQ(percents.front(), 2u);
    EXPECT_LE(percents.back(), 98u);
    EXPECT_EQ(report->scan_id, "scan-e2e");
    EXPECT_EQ(report->status, "completed") << report->error_message;
    EXPECT_EQ(report->scanner, "openscap");
    EXPECT_EQ(report->benchmark, "lynis");
    const std::string dat = read_file(world.agent_path("/var/log/lynis-report.dat"));
    std::size_t warnings = 0, suggestions = 0;
    std::string index;
    std::istringstream lines(dat);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("warning[]=")) ++warnings;
        if (line.starts_with("suggestion[]=")) ++suggestions;
        if (line.starts_with("hardening_index=")) index = line.substr(16);
    }
    EXPECT_EQ(report->warning_count, warnings);
    EXPECT_EQ(report->suggestion_count, suggestions);
    EXPECT_EQ(report->finding_count, warnings + suggestions);
    EXPECT_EQ(report->score, std::stod(index));
    EXPECT_NE(dat.find("\nbinary_paths=" + lynis.path_env() + "\n"), std::string::npos);
    EXPECT_EQ(dat.find("plugin_enabled"), std::string::npos);

    // The presigned address never reaches a log line.
    EXPECT_EQ(logs().find("e2esecretsig"), std::string::npos);

    ASSERT_TRUE(agent.wait_for_signal_caught(SIGTERM, 30s));
    ASSERT_TRUE(agent.signal(SIGTERM));
    EXPECT_EQ(agent.wait_for_exit(60s), 0) << logs();
}

// The enrolled domain of an upload is that of the relay URL in use when the command comes:
// after a relay URL under another domain is pushed, an upload under the new domain is sent
// and one under the old domain is refused.
TEST(ComplianceAndDiagnostics, UploadsFollowTheDomainOfAPushedRelayUrl) {
    RMM_SKIP_WITHOUT_NAMESPACES();
    if (auto why = rmm_testing::enter_private_netns()) GTEST_FAIL() << *why;
    ASSERT_EQ(std::system((std::string("ip addr add ") + kUploadAddress + "/32 dev lo").c_str()),
              0);
    const rmm_testing::TempDir tmp_dir("e2e-diag-domain");
    const fs::path tmp = tmp_dir.path();
    const auto pki =
        rmm_testing::TestPki::create(tmp / "pki", {"upload.localhost", "upload.other.test"});
    UploadServer server(pki, kUploadAddress);
    ASSERT_TRUE(server.bound());

    rmm_testing::AgentWorldOptions options;
    options.program = VAS_BINARY;
    // The hosts file and the trust bundle staged below are the agent's own: /etc is laid over
    // in its namespace (on the test's private /etc), so that neither the host nor this test
    // process sees them.
    options.overlays = {"/etc"};
    options.nats_host = "localhost";
    options.nats_url_in_relay_file = true;
    AgentWorld world(options);
    world.stage_file("/etc/hosts", std::string("127.0.0.1 localhost\n") + kUploadAddress +
                                       " upload.localhost upload.other.test\n");
    world.stage_file("/etc/ssl/certs/ca-certificates.crt",
                     read_file("/etc/ssl/certs/ca-certificates.crt") + read_file(pki.root_cert));
    auto& peer = world.peer();
    auto& agent = world.agent();
    const std::size_t replies = peer.subscribe(AgentWorld::subject("reply.>"));
    ASSERT_TRUE(world.start());
    auto logs = [&] {
        return "--- stdout\n" + agent.stdout_text() + "--- stderr\n" + agent.stderr_text();
    };
    ASSERT_TRUE(world.notify().wait_for("READY=1", 120s)) << logs();
    const auto link_deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < link_deadline &&
           agent.stdout_text().find("daemon.nats.") == std::string::npos)
        std::this_thread::sleep_for(100ms);
    ASSERT_NE(agent.stdout_text().find("daemon.nats.up"), std::string::npos) << logs();
    const rmm_testing::CommandTable table(peer, replies, world.signing_key());
    table.wait_answering();
    auto command = [&](const std::string& cid, rp::command_envelope::Command cmd) {
        peer.publish(rmm_testing::command_subject(),
                     table.signed_bytes(rmm_testing::command_envelope("id-" + cid, cid, cmd),
                                        rmm_testing::Sign::Key));
        auto m = peer.next(replies, 240s);
        if (!m) throw std::runtime_error("no reply to " + cid);
        return rmm_testing::decode_reply(m->data);
    };
    const std::string port = std::to_string(server.port());
    const std::string old_url = "https://upload.localhost:" + port + "/b/old.tgz";
    const std::string new_url = "https://upload.other.test:" + port + "/b/new.tgz";

    // Before the push the relay URL's host is "localhost".
    auto before = command("c-before", rp::CollectDiagnosticCommand{"", "", new_url, 0});
    EXPECT_EQ(before.error_code, "DIAGNOSTIC_COLLECT_FAILED");
    EXPECT_EQ(before.error_message,
              "Upload: upload_url host 'upload.other.test' is not under the enrolled domain "
              "'localhost'");

    auto pushed = command(
        "c-push",
        rp::ConfigPushCommand{
            R"({"type":"nats_relay_url_update","natsRelayUrl":"wss://relay.eu.other.test/nats"})",
            "v2"});
    ASSERT_EQ(pushed.status, static_cast<std::int32_t>(rp::ReplyStatus::Completed))
        << pushed.error_message;

    auto old_domain = command("c-old", rp::CollectDiagnosticCommand{"", "", old_url, 0});
    EXPECT_EQ(old_domain.error_code, "DIAGNOSTIC_COLLECT_FAILED");
    EXPECT_EQ(old_domain.error_message,
              "Upload: upload_url host 'upload.localhost' is not under the enrolled domain "
              "'other.test'");
    auto new_domain = command("c-new", rp::CollectDiagnosticCommand{"new", "", new_url, 0});
    ASSERT_EQ(new_domain.status, static_cast<std::int32_t>(rp::ReplyStatus::Completed))
        << new_domain.error_code << ": " << new_domain.error_message << logs();
    EXPECT_EQ(nlohmann::json::parse(new_domain.result_json)["uploaded"], true);
    const auto got = server.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].target, "/b/new.tgz");

    ASSERT_TRUE(agent.wait_for_signal_caught(SIGTERM, 30s));
    ASSERT_TRUE(agent.signal(SIGTERM));
    EXPECT_EQ(agent.wait_for_exit(60s), 0) << logs();
}

}  // namespace
