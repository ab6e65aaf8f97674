#include "rmm_nats_transport/nkeys.hpp"

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "rmm_base/text.hpp"

namespace rmm_nats_transport::nkeys {

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const noexcept { EVP_MD_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Clears a byte vector's contents before it is released.
struct WipedBytes {
    std::vector<std::uint8_t> v;
    ~WipedBytes() {
        if (!v.empty()) OPENSSL_cleanse(v.data(), v.size());
    }
};

bool is_role(std::uint8_t b) {
    switch (static_cast<KeyType>(b)) {
        case KeyType::Operator:
        case KeyType::Server:
        case KeyType::Cluster:
        case KeyType::Account:
        case KeyType::User:
            return true;
    }
    return false;
}

}  // namespace

std::uint16_t crc16_xmodem(std::span<const std::uint8_t> data) noexcept {
    std::uint16_t crc = 0;
    for (std::uint8_t byte : data) {
        crc ^= static_cast<std::uint16_t>(byte) << 8;
        for (int i = 0; i < 8; ++i)
            crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021)
                                 : static_cast<std::uint16_t>(crc << 1);
    }
    return crc;
}

KeyPair::KeyPair(KeyType type, const std::uint8_t* seed) noexcept : type_(type) {
    std::memcpy(seed_.data(), seed, seed_.size());
}

KeyPair::KeyPair(KeyPair&& other) noexcept : type_(other.type_), seed_(other.seed_) {
    other.wipe();
}

KeyPair& KeyPair::operator=(KeyPair&& other) noexcept {
    if (this != &other) {
        type_ = other.type_;
        seed_ = other.seed_;
        other.wipe();
    }
    return *this;
}

KeyPair::~KeyPair() {
    wipe();
}

void KeyPair::wipe() noexcept {
    OPENSSL_cleanse(seed_.data(), seed_.size());
}

tl::expected<KeyPair, std::string> KeyPair::from_user_seed(std::string_view seed_text) {
    if (seed_text.empty()) return tl::make_unexpected(std::string("empty seed"));
    auto decoded = rmm_base::text::base32_decode(seed_text);
    if (!decoded) return tl::make_unexpected(std::string("invalid base32"));
    WipedBytes raw{std::move(*decoded)};
    // prefix (2) + seed (32) + crc (2)
    if (raw.v.size() != 36) return tl::make_unexpected(std::string("invalid seed length"));
    std::uint16_t want = static_cast<std::uint16_t>(raw.v[34] | (raw.v[35] << 8));
    if (crc16_xmodem(std::span(raw.v.data(), 34)) != want)
        return tl::make_unexpected(std::string("invalid checksum"));
    std::uint8_t b0 = raw.v[0] & 0xf8;
    std::uint8_t role =
        static_cast<std::uint8_t>(((raw.v[0] & 0x07) << 5) | ((raw.v[1] & 0xf8) >> 3));
    if (b0 != kSeedPrefix) return tl::make_unexpected(std::string("not a seed"));
    if (!is_role(role)) return tl::make_unexpected(std::string("invalid key type"));
    if (static_cast<KeyType>(role) != KeyType::User)
        return tl::make_unexpected(std::string("not a user seed"));
    return KeyPair(KeyType::User, raw.v.data() + 2);
}

tl::expected<std::array<std::uint8_t, 64>, std::string> KeyPair::sign(
    std::span<const std::uint8_t> data) const {
    PkeyPtr key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed_.data(), seed_.size()));
    if (!key) return tl::make_unexpected(std::string("cannot load Ed25519 key"));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return tl::make_unexpected(std::string("cannot start Ed25519 signing"));
    std::array<std::uint8_t, 64> sig{};
    std::size_t len = sig.size();
    if (EVP_DigestSign(ctx.get(), sig.data(), &len, data.data(), data.size()) != 1 ||
        len != sig.size())
        return tl::make_unexpected(std::string("Ed25519 signing failed"));
    return sig;
}

tl::expected<std::string, std::string> KeyPair::public_key() const {
    PkeyPtr key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed_.data(), seed_.size()));
    if (!key) return tl::make_unexpected(std::string("cannot load Ed25519 key"));
    std::vector<std::uint8_t> raw(1 + 32 + 2);
    raw[0] = static_cast<std::uint8_t>(type_);
    std::size_t len = 32;
    if (EVP_PKEY_get_raw_public_key(key.get(), raw.data() + 1, &len) != 1 || len != 32)
        return tl::make_unexpected(std::string("cannot derive public key"));
    std::uint16_t crc = crc16_xmodem(std::span(raw.data(), 33));
    raw[33] = static_cast<std::uint8_t>(crc & 0xff);
    raw[34] = static_cast<std::uint8_t>(crc >> 8);
    return rmm_base::text::base32_encode(raw);
}

}  // namespace rmm_nats_transport::nkeys
