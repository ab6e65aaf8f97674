// wss:// against nats-server's TLS websocket listener with a test PKI: chain validation,
// host name, pins, the bypass switch and IP server names.
#include <gtest/gtest.h>

#include "nats_test_support.hpp"
#include "rmm_nats_transport/client.hpp"
#include "rmm_testing/mount_ns.hpp"
#include "rmm_testing/nats_server.hpp"
#include "rmm_testing/test_pki.hpp"

using namespace rmm_nats_transport;
namespace rt = rmm_base::rt;
using rmm_base::log::ScopedCapture;

namespace {

class TlsPinning : public ::testing::Test {
  protected:
    void SetUp() override {
        RMM_SKIP_WITHOUT_LOCALHOST();
        dir_ = nats_test::make_temp_dir();
        pki_ = rmm_testing::TestPki::create(dir_ / "pki");
        rmm_testing::NatsServerOptions options;
        options.websocket_tls = true;
        options.tls_cert = pki_.leaf_chain;
        options.tls_key = pki_.leaf_key;
        server_ = std::make_unique<rmm_testing::NatsServer>(options);
        server_->start();
        auto r = rt::Runtime::create({.worker_threads = 2, .blocking_threads = 2});
        runtime_ = std::move(*r);
    }
    void TearDown() override {
        runtime_.reset();
        server_.reset();
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }

    pinning::Pin pin(const std::string& hex) {
        return pinning::decode_pins(std::vector<std::string_view>{hex}).at(0);
    }

    // Connects with the given pins for host "localhost", trust anchors and bypass switch;
    // true on success.
    tl::expected<void, std::string> try_connect(
        std::vector<pinning::Pin> pins, const std::string& url,
        const std::optional<std::filesystem::path>& anchors = std::nullopt, bool bypass = false) {
        ClientSettings settings;
        settings.pinning_bypass = bypass;
        settings.pins = std::move(pins);
        settings.pinned_hosts = std::vector<std::string>{"localhost"};
        settings.trust_anchors.pem_file = anchors.value_or(pki_.root_cert);
        settings.connect_timeout = std::chrono::seconds(5);
        auto c = runtime_->block_on(NatsClient::connect({url, "t1", "a1", std::nullopt}, settings));
        if (!c) return tl::make_unexpected(c.error().to_string());
        return {};
    }

    std::string url() const { return server_->ws_url(); }  // wss://localhost:<port>
    std::string ip_url() const { return "wss://127.0.0.1:" + std::to_string(server_->ws_port()); }

    std::filesystem::path dir_;
    rmm_testing::TestPki pki_;
    std::unique_ptr<rmm_testing::NatsServer> server_;
    std::unique_ptr<rt::Runtime> runtime_;
    const std::string unrelated_ = std::string(64, 'b');
};

}  // namespace

TEST_F(TlsPinning, IntermediatePinAcceptedAndMismatchRejectedWithObservedDigests) {
    auto ok = try_connect({pin(unrelated_), pin(pki_.intermediate_spki_sha256)}, url());
    EXPECT_TRUE(ok) << ok.error();

    ScopedCapture capture;
    auto refused = try_connect({pin(unrelated_)}, url());
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("nats connect failed: tls handshake: "))
        << refused.error();
    auto recs = capture.with_event("tls.pinning.mismatch");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].field("host"), "localhost");
    EXPECT_EQ(recs[0].field("observed"),
              pki_.leaf_spki_sha256 + "," + pki_.intermediate_spki_sha256);
}

TEST_F(TlsPinning, CapitalisedSchemeIsPinnedToo) {
    std::string upper = url();
    upper.replace(0, 3, "WSS");
    ScopedCapture capture;
    EXPECT_FALSE(try_connect({pin(unrelated_)}, upper));
    EXPECT_TRUE(capture.has_event("tls.pinning.mismatch"));
    EXPECT_TRUE(try_connect({pin(pki_.leaf_spki_sha256)}, upper));
}

TEST_F(TlsPinning, BypassSwitch) {
    for (int client = 0; client < 2; ++client) {
        SCOPED_TRACE(client);
        ScopedCapture capture;
        EXPECT_TRUE(try_connect({pin(unrelated_)}, url(), std::nullopt, true));
        // A new client means a new verifier: one warning each.
        EXPECT_EQ(capture.with_event("tls.pinning.bypass").size(), 1u);
    }
    ScopedCapture capture;
    EXPECT_FALSE(try_connect({pin(unrelated_)}, url(), std::nullopt, false));
    EXPECT_TRUE(capture.has_event("tls.pinning.mismatch"));
    EXPECT_FALSE(capture.has_event("tls.pinning.bypass"));
}

TEST_F(TlsPinning, BypassWarnsOncePerHostAcrossReconnections) {
    ScopedCapture capture;
    ClientSettings settings;
    settings.pinning_bypass = true;
    settings.pins = std::vector<pinning::Pin>{pin(unrelated_)};
    settings.pinned_hosts = std::vector<std::string>{"localhost"};
    settings.trust_anchors.pem_file = pki_.root_cert;
    auto c = runtime_->block_on(NatsClient::connect({url(), "t1", "a1", std::nullopt}, settings));
    ASSERT_TRUE(c) << c.error().to_string();
    server_->stop();
    server_->start();
    EXPECT_TRUE(nats_test::eventually([&] { return capture.has_event("nats.reconnected"); }));
    EXPECT_EQ(capture.with_event("tls.pinning.bypass").size(), 1u);
}

TEST_F(TlsPinning, ChainFailureIsFinalEvenWithBypassAndIpNamesAreNotPinned) {
    // A certificate from another hierarchy fails chain validation whatever the switch says.
    auto other = rmm_testing::TestPki::create(dir_ / "other");
    auto r = try_connect({}, url(), other.root_cert, true);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("certificate verify failed"), std::string::npos) << r.error();

    // Dialled by IP address: chain and address are checked, pins are not.
    EXPECT_TRUE(try_connect({pin(unrelated_)}, ip_url()));
    // No pins configured: accepted with the one-time notice.
    ScopedCapture capture;
    EXPECT_TRUE(try_connect({}, url()));
    EXPECT_TRUE(capture.has_event("tls.pinning.not_configured"));
}
