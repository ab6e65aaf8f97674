#include "rmm_nats_transport/pinning.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "build_settings.hpp"
#include "rmm_base/log.hpp"
#include "rmm_base/text.hpp"

namespace rmm_nats_transport::pinning {

namespace {

constexpr std::string_view kTarget = "rmm_nats_transport::pinning";

std::string openssl_error_text() {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "unknown OpenSSL error";
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

bool is_ip_literal(std::string_view name) {
    std::string s(name);
    if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
    unsigned char buf[16];
    return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

std::string pin_hex(const Pin& p) {
    return rmm_base::text::hex_encode(std::span<const std::uint8_t>(p));
}

// Adds every certificate of a PEM file to `store`; returns how many were added.
std::size_t load_pem_file(X509_STORE* store, const std::string& path) {
    BIO* bio = BIO_new_file(path.c_str(), "r");
    if (bio == nullptr) {
        ERR_clear_error();
        return 0;
    }
    std::size_t added = 0;
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (infos != nullptr) {
        for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
            X509_INFO* info = sk_X509_INFO_value(infos, i);
            if (info->x509 != nullptr && X509_STORE_add_cert(store, info->x509) == 1) ++added;
        }
        sk_X509_INFO_pop_free(infos, X509_INFO_free);
    }
    ERR_clear_error();  // errors on individual certificates are ignored
    return added;
}

// Loads trust anchors: the given bundle, or the operating system's store.
std::size_t load_anchors(X509_STORE* store, const TrustAnchors& anchors) {
    if (anchors.pem_file) return load_pem_file(store, anchors.pem_file->string());
    const char* file_env = std::getenv(X509_get_default_cert_file_env());
    std::string file = file_env != nullptr ? file_env : X509_get_default_cert_file();
    std::size_t added = load_pem_file(store, file);
    const char* dir_env = std::getenv(X509_get_default_cert_dir_env());
    std::string dirs = dir_env != nullptr ? dir_env : X509_get_default_cert_dir();
    if (added == 0) {
        std::stringstream ss(dirs);
        std::string dir;
        while (std::getline(ss, dir, ':')) {
            std::error_code ec;
            for (auto it = std::filesystem::directory_iterator(dir, ec);
                 !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
                if (it->is_regular_file(ec)) added += load_pem_file(store, it->path().string());
            }
        }
    }
    return added;
}

SSL_CTX* new_client_ctx(std::string& error) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) {
        error = "tls context: " + openssl_error_text();
        return nullptr;
    }
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
        error = "tls protocol versions: " + openssl_error_text();
        SSL_CTX_free(ctx);
        return nullptr;
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    return ctx;
}

int verify_trampoline(X509_STORE_CTX* store_ctx, void* arg) {
    return static_cast<PinningVerifier*>(arg)->verify(store_ctx);
}

}  // namespace

bool bypass_from_text(std::optional<std::string_view> text) noexcept {
    if (!text) return false;
    return *text == "1" || rmm_base::text::iequals_ascii(*text, "true");
}

std::vector<Pin> decode_pins(std::span<const std::string_view> texts) {
    std::vector<Pin> pins;
    for (std::string_view t : texts) {
        if (t.size() % 2 != 0) continue;
        auto bytes = rmm_base::text::hex_decode(t);
        if (!bytes || bytes->size() != 32) continue;
        Pin p{};
        std::copy(bytes->begin(), bytes->end(), p.begin());
        pins.push_back(p);
    }
    return pins;
}

std::vector<Pin> pinned_spki() {
    auto texts = build_settings::pin_texts();
    return decode_pins(texts);
}

std::vector<std::string> pinned_hosts() {
    std::vector<std::string> hosts;
    for (std::string_view h :
         {build_settings::control_plane_host(), build_settings::maker_domain()})
        if (!h.empty()) hosts.emplace_back(h);
    return hosts;
}

std::optional<Pin> spki_sha256_of_der(std::string_view der) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (cert == nullptr) {
        ERR_clear_error();
        return std::nullopt;
    }
    std::optional<Pin> out;
    unsigned char* spki = nullptr;
    int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &spki);
    if (len > 0) {
        Pin digest{};
        unsigned int dlen = 0;
        if (EVP_Digest(spki, static_cast<std::size_t>(len), digest.data(), &dlen, EVP_sha256(),
                       nullptr) == 1 &&
            dlen == digest.size())
            out = digest;
        OPENSSL_free(spki);
    }
    X509_free(cert);
    ERR_clear_error();
    return out;
}

PinningVerifier::PinningVerifier(std::vector<Pin> pins, const std::vector<std::string>& hosts,
                                 bool bypass, const rmm_base::TimeSource* time)
    : pins_(std::move(pins)), time_(time), bypass_(bypass) {
    hosts_.reserve(hosts.size());
    for (const auto& h : hosts)
        if (!h.empty()) hosts_.push_back(rmm_base::text::to_lower_ascii(h));
}

std::string PinningVerifier::debug_string() const {
    std::string s = "PinningVerifier { inner: ChainVerifier, pins: [";
    for (std::size_t i = 0; i < pins_.size(); ++i) s += (i ? ", " : "") + pin_hex(pins_[i]);
    s += "], hosts: [";
    for (std::size_t i = 0; i < hosts_.size(); ++i)
        s += (i ? ", " : "") + rmm_base::text::debug_quote(hosts_[i]);
    s += "], warn_state: Mutex, empty_notice: Once }";
    return s;
}

void PinningVerifier::log_bypass_throttled(const std::string& host, Clock::time_point now) {
    bool emit = false;
    {
        std::lock_guard lock(warn_mutex_);
        auto it = warn_state_.find(host);
        if (it == warn_state_.end() ||
            std::chrono::duration_cast<std::chrono::seconds>(now - it->second).count() >= 3600) {
            warn_state_[host] = now;
            emit = true;
        }
    }
    if (emit)
        rmm_base::log::warn(
            kTarget, "[TLS] pinning bypass active; OS chain validation still applies",
            {{"event", "tls.pinning.bypass"}, {"host", host}, {"env", kDisablePinningEnv}});
}

tl::expected<void, std::string> PinningVerifier::check_after_chain(
    std::span<const std::string> presented_der, std::string_view server_name,
    Clock::time_point now) {
    const std::string host =
        is_ip_literal(server_name) ? std::string() : rmm_base::text::to_lower_ascii(server_name);
    if (bypass_) {
        log_bypass_throttled(host, now);
        return {};
    }
    if (pins_.empty()) {
        std::call_once(empty_notice_, [&] {
            rmm_base::log::info(kTarget, "[TLS] pinning not configured",
                                {{"event", "tls.pinning.not_configured"}, {"host", host}});
        });
        return {};
    }
    if (host.empty()) return {};
    const bool pinned = std::any_of(hosts_.begin(), hosts_.end(), [&](const std::string& h) {
        return host == h || (host.size() > h.size() && host.ends_with(h) &&
                             host[host.size() - h.size() - 1] == '.');
    });
    if (!pinned) return {};
    std::string observed;
    for (const std::string& der : presented_der) {
        if (!observed.empty()) observed += ',';
        auto digest = spki_sha256_of_der(der);
        if (!digest) {
            observed += "<unparsable>";
            continue;
        }
        if (std::find(pins_.begin(), pins_.end(), *digest) != pins_.end()) return {};
        observed += pin_hex(*digest);
    }
    rmm_base::log::error(
        kTarget, "[TLS] pin mismatch; no presented chain cert SPKI matches the pinned set",
        {{"event", "tls.pinning.mismatch"}, {"host", host}, {"observed", observed}});
    return tl::make_unexpected(
        std::string("invalid peer certificate: application verification failure"));
}

int PinningVerifier::verify(X509_STORE_CTX* store_ctx) {
    // The standard chain verifier: trust store, validity, host name (set on the SSL object).
    if (X509_verify_cert(store_ctx) <= 0) return 0;
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(store_ctx);
    std::string server_name;
    if (const char* h = X509_VERIFY_PARAM_get0_host(param, 0); h != nullptr) {
        server_name = h;
    } else if (char* ip = X509_VERIFY_PARAM_get1_ip_asc(param); ip != nullptr) {
        server_name = ip;
        OPENSSL_free(ip);
    }
    std::vector<std::string> presented;
    auto add = [&](X509* cert) {
        unsigned char* der = nullptr;
        int len = i2d_X509(cert, &der);
        if (len > 0) {
            presented.emplace_back(reinterpret_cast<const char*>(der),
                                   static_cast<std::size_t>(len));
            OPENSSL_free(der);
        } else {
            presented.emplace_back();
        }
    };
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(store_ctx);
    X509* leaf = X509_STORE_CTX_get0_cert(store_ctx);
    if (chain == nullptr || sk_X509_num(chain) == 0 || X509_cmp(sk_X509_value(chain, 0), leaf) != 0)
        add(leaf);
    if (chain != nullptr)
        for (int i = 0; i < sk_X509_num(chain); ++i) add(sk_X509_value(chain, i));
    if (auto r = check_after_chain(presented, server_name); !r) {
        X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
    return 1;
}

tl::expected<TlsClientConfig, std::string> build_pinned_client_config(
    const std::vector<Pin>& pins, const std::vector<std::string>& hosts,
    const TrustAnchors& anchors, bool bypass) {
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) return tl::make_unexpected("root store: " + openssl_error_text());
    if (load_anchors(store, anchors) == 0) {
        X509_STORE_free(store);
        return tl::make_unexpected(std::string("no OS trust anchors loaded"));
    }
    std::string error;
    SSL_CTX* ctx = new_client_ctx(error);
    if (ctx == nullptr) {
        X509_STORE_free(store);
        return tl::make_unexpected("build chain verifier: " + error);
    }
    SSL_CTX_set_cert_store(ctx, store);  // takes ownership
    TlsClientConfig config;
    config.ctx_ = std::shared_ptr<SSL_CTX>(ctx, SSL_CTX_free);
    config.verifier_ = std::make_shared<PinningVerifier>(pins, hosts, bypass);
    SSL_CTX_set_cert_verify_callback(ctx, verify_trampoline, config.verifier_.get());
    return config;
}

tl::expected<TlsClientConfig, std::string> build_default_client_config(
    const TrustAnchors& anchors) {
    std::string error;
    SSL_CTX* ctx = new_client_ctx(error);
    if (ctx == nullptr) return tl::make_unexpected(error);
    if (anchors.pem_file) {
        if (SSL_CTX_load_verify_file(ctx, anchors.pem_file->c_str()) != 1) {
            SSL_CTX_free(ctx);
            return tl::make_unexpected("trust anchors: " + openssl_error_text());
        }
    } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
        SSL_CTX_free(ctx);
        return tl::make_unexpected("trust anchors: " + openssl_error_text());
    }
    TlsClientConfig config;
    config.ctx_ = std::shared_ptr<SSL_CTX>(ctx, SSL_CTX_free);
    return config;
}

}  // namespace rmm_nats_transport::pinning
