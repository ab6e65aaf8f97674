#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "rmm_base/log.hpp"
#include "rmm_base/text.hpp"
#include "rmm_nats_transport/pinning.hpp"
#include "rmm_testing/test_pki.hpp"

namespace pn = rmm_nats_transport::pinning;
using rmm_base::log::ScopedCapture;

namespace {

std::string der_of(const std::filesystem::path& pem) {
    FILE* f = std::fopen(pem.c_str(), "r");
    X509* c = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    unsigned char* der = nullptr;
    int len = i2d_X509(c, &der);
    std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
    OPENSSL_free(der);
    X509_free(c);
    return out;
}

pn::Pin pin_of(const std::string& hex) {
    return pn::decode_pins(std::vector<std::string_view>{hex}).at(0);
}

class PinningTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "pki-XXXXXX").string();
        dir_ = ::mkdtemp(tmpl.data());
        pki_ = rmm_testing::TestPki::create(dir_);
        chain_ = {der_of(pki_.leaf_cert), der_of(pki_.intermediate_cert)};
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    pn::PinningVerifier verifier_with(std::vector<pn::Pin> pins, bool bypass = false) {
        return pn::PinningVerifier(std::move(pins), {"Control.Example.NET", "example.net"}, bypass);
    }
    pn::Pin unrelated_pin() { return pin_of(std::string(64, 'a')); }

    std::filesystem::path dir_;
    rmm_testing::TestPki pki_;
    std::vector<std::string> chain_;
};

}  // namespace

TEST(DecodePins, DropsInvalidEntries) {
    const std::string good(64, 'A');
    const std::string odd = good.substr(0, 63);
    const std::string bad_char = "zz" + std::string(62, '0');
    const std::string short_pin(62, '0');
    const std::string good_lower =
        "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
    const std::vector<std::string_view> texts{good, odd, bad_char, short_pin, good_lower, ""};
    auto pins = pn::decode_pins(texts);
    ASSERT_EQ(pins.size(), 2u);
    EXPECT_EQ(pins[0][0], 0xaa);
    EXPECT_EQ(pins[1][1], 0x11);
    // Built without pin settings: nothing pinned.
    EXPECT_TRUE(pn::pinned_spki().empty());
}

TEST_F(PinningTest, IntermediatePinAcceptsAndNoMatchRejectsWithObservedDigests) {
    auto v = verifier_with({unrelated_pin(), pin_of(pki_.intermediate_spki_sha256)});
    EXPECT_TRUE(v.check_after_chain(chain_, "control.example.net"));

    ScopedCapture capture;
    auto strict = verifier_with({unrelated_pin()});
    auto r = strict.check_after_chain(chain_, "relay.control.example.net");
    ASSERT_FALSE(r);
    auto recs = capture.with_event("tls.pinning.mismatch");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].level, rmm_base::log::Level::Error);
    EXPECT_EQ(recs[0].message,
              "[TLS] pin mismatch; no presented chain cert SPKI matches the pinned set");
    EXPECT_EQ(recs[0].field("host"), "relay.control.example.net");
    EXPECT_EQ(recs[0].field("observed"),
              pki_.leaf_spki_sha256 + "," + pki_.intermediate_spki_sha256);

    // An unparsable certificate is recorded and the walk goes on.
    capture.clear();
    std::vector<std::string> with_junk{"junk", chain_[1]};
    EXPECT_FALSE(strict.check_after_chain(with_junk, "example.net"));
    EXPECT_EQ(capture.with_event("tls.pinning.mismatch").at(0).field("observed"),
              "<unparsable>," + pki_.intermediate_spki_sha256);
}

TEST_F(PinningTest, OnlyPinnedNamesAndNeverIpAddressesArePinned) {
    auto v = verifier_with({unrelated_pin()});
    struct Case {
        const char* server_name;
        bool accepted;
    };
    const Case cases[] = {
        {"example.net", false},
        {"EXAMPLE.NET", false},
        {"a.b.example.net", false},
        {"control.example.net", false},
        {"badexample.net", true},
        {"example.net.evil.org", true},
        {"other.org", true},
        {"127.0.0.1", true},
        {"::1", true},
        {"[::1]", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server_name);
        EXPECT_EQ(v.check_after_chain(chain_, c.server_name).has_value(), c.accepted);
    }
}

TEST_F(PinningTest, EmptyPinSetAcceptsWithOneNotice) {
    ScopedCapture capture;
    auto v = verifier_with({});
    EXPECT_TRUE(v.check_after_chain(chain_, "example.net"));
    EXPECT_TRUE(v.check_after_chain(chain_, "control.example.net"));
    auto recs = capture.with_event("tls.pinning.not_configured");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].message, "[TLS] pinning not configured");
    EXPECT_EQ(recs[0].field("host"), "example.net");
}

TEST(BypassSwitch, TextTable) {
    struct Case {
        std::optional<std::string_view> text;  // none: unset
        bool bypass;
    };
    const Case cases[] = {
        {"TRUE", true}, {"True", true}, {"1", true},      {"true", true},        {"tRuE", true},
        {"yes", false}, {"0", false},   {"", false},      {"on", false},         {"TRUE ", false},
        {" 1", false},  {"11", false},  {"truee", false}, {std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? "\"" + std::string(*c.text) + "\"" : std::string("<unset>"));
        EXPECT_EQ(pn::bypass_from_text(c.text), c.bypass);
    }
}

TEST_F(PinningTest, BypassAcceptsWithHourlyWarningPerHost) {
    ScopedCapture capture;
    auto v = verifier_with({unrelated_pin()}, true);
    EXPECT_TRUE(v.bypass());
    auto t0 = pn::Clock::now();
    EXPECT_TRUE(v.check_after_chain(chain_, "example.net", t0));
    EXPECT_TRUE(v.check_after_chain(chain_, "example.net", t0 + std::chrono::seconds(3599)));
    EXPECT_TRUE(v.check_after_chain(chain_, "control.example.net", t0 + std::chrono::seconds(10)));
    EXPECT_TRUE(v.check_after_chain(chain_, "example.net", t0 + std::chrono::seconds(3600)));
    auto recs = capture.with_event("tls.pinning.bypass");
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[0].level, rmm_base::log::Level::Warn);
    EXPECT_EQ(recs[0].message, "[TLS] pinning bypass active; OS chain validation still applies");
    EXPECT_EQ(recs[0].field("host"), "example.net");
    EXPECT_EQ(recs[0].field("env"), "VELTRANE_TLS_DISABLE_PINNING");
    EXPECT_EQ(recs[1].field("host"), "control.example.net");
    EXPECT_EQ(recs[2].field("host"), "example.net");

    // Without the switch the same chain is refused; the verifier no longer looks at the
    // process environment, so setting the variable there changes nothing.
    EXPECT_FALSE(verifier_with({unrelated_pin()}).check_after_chain(chain_, "example.net"));
    ::setenv("VELTRANE_TLS_DISABLE_PINNING", "1", 1);
    auto without = verifier_with({unrelated_pin()});
    EXPECT_FALSE(without.bypass());
    EXPECT_FALSE(without.check_after_chain(chain_, "example.net"));
    ::unsetenv("VELTRANE_TLS_DISABLE_PINNING");
}

TEST_F(PinningTest, BuildFailsWithoutTrustAnchors) {
    auto empty = dir_ / "empty.pem";
    std::ofstream(empty) << "";
    auto r = pn::build_pinned_client_config({}, {}, pn::TrustAnchors{empty});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "no OS trust anchors loaded");
    auto ok = pn::build_pinned_client_config({}, {"Example.NET"}, pn::TrustAnchors{pki_.root_cert});
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->verifier()->hosts(), std::vector<std::string>{"example.net"});
    EXPECT_FALSE(ok->verifier()->bypass());
    auto bypassed = pn::build_pinned_client_config({}, {}, pn::TrustAnchors{pki_.root_cert}, true);
    ASSERT_TRUE(bypassed) << bypassed.error();
    EXPECT_TRUE(bypassed->verifier()->bypass());
    // The operating system's store is present on this machine.
    EXPECT_TRUE(pn::build_pinned_client_config({}, {}));
}
