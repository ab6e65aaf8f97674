// The upload: URL policy and address screening, and real PUTs to a small TLS server that
// presents a test certificate for "upload.agent.test".
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <rmm_base/crypto.hpp>
#include <rmm_base/log.hpp>
#include <rmm_base/rt.hpp>
#include <rmm_testing/fake_control_plane.hpp>
#include <rmm_testing/mount_ns.hpp>
#include <rmm_testing/net_ns.hpp>
#include <rmm_testing/test_pki.hpp>

#include "rmm_diagnostic/run.hpp"
#include "rmm_diagnostic/upload.hpp"

namespace fs = std::filesystem;
namespace rd = rmm_diagnostic;
namespace net = rmm_common::netclass;

namespace {

struct TempDir {
    fs::path path;
    TempDir() {
        char tmpl[] = "/tmp/diag-upload-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

rd::upload::Resolver fixed(const std::vector<std::string>& addrs) {
    return [addrs](const std::string&,
                   std::uint16_t) -> tl::expected<std::vector<net::IpAddr>, std::string> {
        std::vector<net::IpAddr> out;
        for (const auto& a : addrs) out.push_back(*net::parse_ip(a));
        return out;
    };
}

class Upload : public ::testing::Test {
  protected:
    void SetUp() override {
        auto rt = rmm_base::rt::Runtime::create();
        ASSERT_TRUE(rt);
        rt_ = std::move(*rt);
        pki_ = rmm_testing::TestPki::create(tmp_.path / "pki", {"upload.agent.test"});
        server_ = std::make_unique<rmm_testing::FakeControlPlane>(
            rmm_testing::FakeTls{pki_.leaf_chain, pki_.leaf_key});
        answer(200, "ok");
    }
    // Reaches the test server through the pinned loopback address (screen set aside).
    rd::upload::UploadDeps loopback() const {
        return {fixed({"127.0.0.1"}), [](const net::IpAddr&) { return true; },
                pki_.root_cert.string()};
    }
    std::string url(const std::string& query = "X-Amz-Signature=secretsig&X-Amz-Expires=60") {
        return "https://upload.agent.test:" + std::to_string(server_->port()) + "/b/obj.tgz?" +
               query;
    }
    tl::expected<rd::types::UploadOutcome, rd::error::DiagnosticError> upload(
        std::string u, std::optional<std::string> domain, fs::path file, std::uint64_t size,
        rd::upload::UploadDeps deps) {
        auto op = rd::upload::upload_bundle(std::move(u), std::move(domain), std::move(file), size,
                                            std::move(deps));
        return rt_->block_on(std::move(op));
    }
    tl::expected<rd::types::BundleResult, rd::error::DiagnosticError> bundle(std::string u) {
        rd::types::BundleSpec spec;
        spec.output_dir = (tmp_.path / "out").string();
        spec.upload_url = std::move(u);
        spec.enrolled_domain = "agent.test";
        auto op = rd::run_bundle(spec, nullptr, nullptr, loopback());
        return rt_->block_on(std::move(op));
    }

    // Every request is answered with this status, body and extra headers.
    void answer(unsigned status, std::string body,
                std::vector<std::pair<std::string, std::string>> headers = {}) {
        rmm_testing::FakeResponse r = rmm_testing::FakeResponse::text(status, std::move(body));
        r.headers = std::move(headers);
        server_->respond("*", "/", std::move(r));
    }

    TempDir tmp_;
    std::unique_ptr<rmm_base::rt::Runtime> rt_;
    rmm_testing::TestPki pki_;
    std::unique_ptr<rmm_testing::FakeControlPlane> server_;
};

}  // namespace

TEST(UploadUrl, PolicyTexts) {
    using rd::upload::precheck_upload_url;
    struct Case {
        const char* url;
        std::optional<std::string> domain;
        const char* error;  // nullptr: accepted
    };
    const std::vector<Case> cases = {
        {"not a url", std::nullopt, "Upload: invalid upload_url: "},
        {"http://upload.agent.test/x", std::nullopt, "Upload: upload_url must use https"},
        {"ftp://upload.agent.test/x", std::nullopt, "Upload: upload_url must use https"},
        {"https://127.0.0.1/x", std::nullopt,
         "Upload: upload_url host must be a DNS name, not an IP literal"},
        {"https://[::1]:8443/x", std::nullopt,
         "Upload: upload_url host must be a DNS name, not an IP literal"},
        {"https://agent.test/x", "agent.test", nullptr},
        {"https://UPLOAD.Agent.Test/x", "agent.TEST", nullptr},
        {"https://a.b.agent.test/x", "agent.test", nullptr},
        {"https://evilagent.test/x", "agent.test",
         "Upload: upload_url host 'evilagent.test' is not under the enrolled domain 'agent.test'"},
        {"https://agent.test.evil.com/x", "agent.test",
         "Upload: upload_url host 'agent.test.evil.com' is not under the enrolled domain "
         "'agent.test'"},
        {"https://anything.example.com/x", std::nullopt, nullptr},
        {"https://anything.example.com/x", std::string(), nullptr},
    };
    for (const auto& c : cases) {
        auto r = precheck_upload_url(c.url, c.domain);
        if (c.error == nullptr) {
            EXPECT_TRUE(r) << c.url << ": " << r.error().to_string();
        } else {
            ASSERT_FALSE(r) << c.url;
            EXPECT_TRUE(r.error().to_string().starts_with(c.error))
                << c.url << ": " << r.error().to_string();
        }
    }
}

TEST_F(Upload, ScreeningRefusesInternalAddressesBeforeConnecting) {
    const fs::path file = tmp_.path / "b.tar.gz";
    std::ofstream(file) << "data";
    const std::vector<std::vector<std::string>> blocked = {{"10.1.2.3"},
                                                           {"172.16.5.4"},
                                                           {"192.168.1.1"},
                                                           {"127.0.0.1"},
                                                           {"169.254.169.254"},
                                                           {"100.64.0.1"},
                                                           {"0.0.0.1"},
                                                           {"::1"},
                                                           {"fe80::1"},
                                                           {"fc00::1"},
                                                           {"::ffff:10.0.0.1"},
                                                           {"::10.0.0.1"},
                                                           {"64:ff9b::a00:1"},
                                                           {"2002:c0a8:101::1"},
                                                           {"2001:0:808:808::f5ff:fffe"},
                                                           {"fec0::1"},
                                                           {"64:ff9b:1::a00:1"},
                                                           {"::ffff:0:c0a8:101"},
                                                           {"2001:db8:1:2::5efe:a00:1"},
                                                           {"::"},
                                                           {"8.8.8.8", "10.0.0.1"}};
    for (const auto& addrs : blocked) {
        auto r = upload(url(), "agent.test", file, 4,
                        {fixed(addrs), rd::upload::screen_address, std::nullopt});
        ASSERT_FALSE(r) << addrs.back();
        const std::string want = "Upload: upload_url resolves to blocked internal address " +
                                 net::to_string(*net::parse_ip(addrs.back()));
        EXPECT_EQ(r.error().to_string(), want);
    }
    auto none =
        upload(url(), "agent.test", file, 4, {fixed({}), rd::upload::screen_address, std::nullopt});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().to_string(), "Upload: upload_url did not resolve to any address");
    auto dns = upload("https://no-such-host.invalid/x", std::nullopt, file, 4, {});
    ASSERT_FALSE(dns);
    EXPECT_TRUE(dns.error().to_string().starts_with("Upload: upload_url dns resolution failed: "));
    EXPECT_TRUE(server_->requests().empty());
}

TEST_F(Upload, PutStreamsTheFileAndDeletesItOnSuccess) {
    rmm_base::log::ScopedCapture logs;
    // A proxy in the environment is never used: the dialled address was screened.
    const int proxy = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(proxy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::listen(proxy, 4);
    socklen_t len = sizeof a;
    ::getsockname(proxy, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string proxy_url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    ::setenv("https_proxy", proxy_url.c_str(), 1);
    ::setenv("HTTPS_PROXY", proxy_url.c_str(), 1);
    answer(200, "ok");
    auto r = bundle(url());
    ::unsetenv("https_proxy");
    ::unsetenv("HTTPS_PROXY");
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_TRUE(std::holds_alternative<rd::types::UploadSucceeded>(r->upload));
    EXPECT_EQ(std::get<rd::types::UploadSucceeded>(r->upload).http_status, 200);
    EXPECT_FALSE(fs::exists(r->path));
    auto seen = server_->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "PUT");
    EXPECT_EQ(seen[0].target, "/b/obj.tgz?X-Amz-Signature=secretsig&X-Amz-Expires=60");
    EXPECT_EQ(seen[0].header("content-type"), "application/gzip");
    EXPECT_EQ(seen[0].header("content-length"), std::to_string(r->size_bytes));
    EXPECT_EQ(seen[0].body.size(), r->size_bytes);
    EXPECT_EQ(rmm_base::crypto::sha256_hex(seen[0].body), r->sha256);
    ::fcntl(proxy, F_SETFL, O_NONBLOCK);
    const int nb = ::accept(proxy, nullptr, nullptr);
    EXPECT_LT(nb, 0) << "the proxy saw a connection";
    ::close(proxy);
    for (const auto& rec : logs.records()) {
        for (const auto& f : rec.fields) EXPECT_EQ(f.second.find("secretsig"), std::string::npos);
        EXPECT_EQ(rec.message.find("secretsig"), std::string::npos);
    }
}

TEST_F(Upload, RefusalsAndRedirectsAreFailedOutcomesAndKeepTheBundle) {
    rmm_base::log::ScopedCapture logs;
    answer(403, std::string(1500, 'a') + std::string(500, 'b'));
    auto denied = bundle(url());
    ASSERT_TRUE(denied) << denied.error().to_string();
    ASSERT_TRUE(std::holds_alternative<rd::types::UploadFailed>(denied->upload));
    EXPECT_EQ(std::get<rd::types::UploadFailed>(denied->upload).reason,
              "http 403 \u2014 " + std::string(512, 'a'));
    EXPECT_TRUE(fs::exists(denied->path));

    // An answer body of several megabytes is read only to a bound; the reason is the same.
    answer(500, std::string(3 * 1024 * 1024, 'z'));
    auto huge = bundle(url());
    ASSERT_TRUE(huge) << huge.error().to_string();
    EXPECT_EQ(std::get<rd::types::UploadFailed>(huge->upload).reason,
              "http 500 \u2014 " + std::string(512, 'z'));

    answer(307, "moved", {{"Location", "https://upload.agent.test:1/elsewhere"}});
    auto moved = bundle(url());
    ASSERT_TRUE(moved);
    EXPECT_EQ(std::get<rd::types::UploadFailed>(moved->upload).reason, "http 307 \u2014 moved");
    EXPECT_EQ(server_->requests().size(), 3u);

    // A transport failure: its text names the URL without its query.
    const fs::path file = denied->path;
    auto refused = upload("https://upload.agent.test:1/b?X-Amz-Signature=secretsig", "agent.test",
                          file, fs::file_size(file), loopback());
    ASSERT_TRUE(refused);
    const auto& reason = std::get<rd::types::UploadFailed>(*refused).reason;
    EXPECT_EQ(reason.find("secretsig"), std::string::npos) << reason;
    EXPECT_NE(reason.find("upload.agent.test:1/b"), std::string::npos) << reason;
    for (const auto& rec : logs.records())
        for (const auto& f : rec.fields) EXPECT_EQ(f.second.find("secretsig"), std::string::npos);
}

// Only private addresses are refused: benchmarking, documentation and reserved addresses
// are dialled. In a network namespace of its own, each of them is routed to this host and
// redirected to the test server's loopback port, which receives the PUT.
TEST(UploadScreen, AddressesThatAreNotPrivateAreDialled) {
    RMM_SKIP_WITHOUT_NAMESPACES();
    if (auto why = rmm_testing::enter_private_netns()) GTEST_FAIL() << *why;
    const std::vector<std::string> dialled = {"198.18.0.1", "192.0.2.10", "203.0.113.7",
                                              "240.0.0.1"};
    for (const auto& a : dialled)
        if (auto why = rmm_testing::route_address_to_loopback(a)) GTEST_FAIL() << *why;
    auto rt = rmm_base::rt::Runtime::create();
    ASSERT_TRUE(rt);
    TempDir tmp;
    auto pki = rmm_testing::TestPki::create(tmp.path / "pki", {"upload.agent.test"});
    rmm_testing::FakeControlPlane server(rmm_testing::FakeTls{pki.leaf_chain, pki.leaf_key});
    server.respond("*", "/", rmm_testing::FakeResponse::text(200, "ok"));
    const fs::path file = tmp.path / "b.tar.gz";
    std::ofstream(file) << "data";
    const std::string url =
        "https://upload.agent.test:" + std::to_string(server.port()) + "/b/obj.tgz";
    for (const auto& a : dialled) {
        auto op = rd::upload::upload_bundle(
            url, "agent.test", file, 4,
            {fixed({a}), rd::upload::screen_address, pki.root_cert.string()});
        auto r = (*rt)->block_on(std::move(op));
        ASSERT_TRUE(r) << a << ": " << r.error().to_string();
        ASSERT_TRUE(std::holds_alternative<rd::types::UploadSucceeded>(*r))
            << a << ": " << std::get<rd::types::UploadFailed>(*r).reason;
    }
    EXPECT_EQ(server.requests().size(), dialled.size());
}
