// Public-key pinning for the control-plane TLS link. The server certificate is first
// validated against the trust store (chain and host name), then, for the pinned host
// names, one presented certificate's SubjectPublicKeyInfo digest must match a pin.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <rmm_base/time_source.hpp>
#include <tl/expected.hpp>

// OpenSSL types, declared here so that users need not include OpenSSL.
struct ssl_ctx_st;
struct x509_store_ctx_st;

namespace rmm_nats_transport::pinning {

using Pin = std::array<std::uint8_t, 32>;
using Clock = std::chrono::steady_clock;

// The switch that turns the pin check off (chain and host-name validation still apply).
// The daemon's settings read it; its name is also a field of the bypass warning.
inline constexpr std::string_view kDisablePinningEnv = "VELTRANE_TLS_DISABLE_PINNING";

// The switch's decision from its text (none: unset): "1" or "true" in any letter case
// bypasses the pin check; anything else ("yes", "0", "on", "", "true ") does not.
[[nodiscard]] bool bypass_from_text(std::optional<std::string_view> text) noexcept;

// The pins decoded from the three built-in texts (build settings); invalid entries (odd
// length, a non-hex character, not 32 bytes) are dropped without a message.
std::vector<Pin> pinned_spki();
// The same decoding rule over any texts.
std::vector<Pin> decode_pins(std::span<const std::string_view> texts);
// The two pinned host names (control-plane host, maker's domain) from the build settings;
// empty settings are left out.
std::vector<std::string> pinned_hosts();

// SHA-256 of a DER certificate's SubjectPublicKeyInfo, or nothing when it does not parse.
std::optional<Pin> spki_sha256_of_der(std::string_view der);

class PinningVerifier {
  public:
    // `bypass`: skip the pin check after a valid chain, with a warning per host at most
    // once an hour.
    // `time`'s monotonic clock spaces the bypass warnings.
    PinningVerifier(std::vector<Pin> pins, const std::vector<std::string>& hosts,
                    bool bypass = false,
                    const rmm_base::TimeSource* time = &rmm_base::system_time());

    // The check that follows a successful chain validation: `presented_der` holds the
    // server's certificates in DER, end entity first, then the intermediates as presented;
    // `server_name` is the DNS name or IP address that was dialled. Returns an error text
    // when the connection must be refused.
    [[nodiscard]] tl::expected<void, std::string> check_after_chain(
        std::span<const std::string> presented_der, std::string_view server_name,
        Clock::time_point now);
    // The same, at the verifier clock's monotonic time now.
    [[nodiscard]] tl::expected<void, std::string> check_after_chain(
        std::span<const std::string> presented_der, std::string_view server_name) {
        return check_after_chain(presented_der, server_name, time_->monotonic());
    }

    // The OpenSSL certificate-verification callback body: runs the standard chain check
    // (trust store, host name) and then check_after_chain. Returns 1 to accept.
    int verify(x509_store_ctx_st* store_ctx);

    const std::vector<Pin>& pins() const noexcept { return pins_; }
    const std::vector<std::string>& hosts() const noexcept { return hosts_; }
    bool bypass() const noexcept { return bypass_; }
    std::string debug_string() const;

  private:
    void log_bypass_throttled(const std::string& host, Clock::time_point now);

    std::vector<Pin> pins_;
    std::vector<std::string> hosts_;
    const rmm_base::TimeSource* time_;
    bool bypass_ = false;
    std::mutex warn_mutex_;
    std::map<std::string, Clock::time_point> warn_state_;
    std::once_flag empty_notice_;
};

// Where the trusted roots come from: the operating system's store (SSL_CERT_FILE /
// SSL_CERT_DIR or OpenSSL's default locations), or one PEM bundle.
struct TrustAnchors {
    std::optional<std::filesystem::path> pem_file;
};

// A TLS client configuration (an OpenSSL context, TLS 1.2 and 1.3, peer verification on)
// shared by every connection made with it.
class TlsClientConfig {
  public:
    TlsClientConfig() = default;
    // The configuration's OpenSSL context (owned here; valid while any copy lives).
    ssl_ctx_st* native() const noexcept { return ctx_.get(); }
    // The pinning verifier installed in it, if any.
    const std::shared_ptr<PinningVerifier>& verifier() const noexcept { return verifier_; }
    explicit operator bool() const noexcept { return static_cast<bool>(ctx_); }

  private:
    friend tl::expected<TlsClientConfig, std::string> build_pinned_client_config(
        const std::vector<Pin>&, const std::vector<std::string>&, const TrustAnchors&, bool);
    friend tl::expected<TlsClientConfig, std::string> build_default_client_config(
        const TrustAnchors&);
    std::shared_ptr<ssl_ctx_st> ctx_;
    std::shared_ptr<PinningVerifier> verifier_;
};

// The pinned configuration (`bypass`: the verifier's bypass switch): fails with "no OS
// trust anchors loaded" when no root could be loaded, or with a step's prefix and its cause.
[[nodiscard]] tl::expected<TlsClientConfig, std::string> build_pinned_client_config(
    const std::vector<Pin>& pins, const std::vector<std::string>& hosts,
    const TrustAnchors& anchors = {}, bool bypass = false);
// Default validation (trust store and host name, no pins).
[[nodiscard]] tl::expected<TlsClientConfig, std::string> build_default_client_config(
    const TrustAnchors& anchors = {});

}  // namespace rmm_nats_transport::pinning
