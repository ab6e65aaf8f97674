// NKEY seeds: decoding of the text form (Base32 with a two-byte prefix and a CRC16-XMODEM
// check) into an Ed25519 key, and signing of the server's nonce.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace rmm_nats_transport::nkeys {

// Key roles, as the first byte of a public key's prefix.
enum class KeyType : std::uint8_t {
    Operator = 14 << 3,  // 'O'
    Server = 13 << 3,    // 'N'
    Cluster = 2 << 3,    // 'C'
    Account = 0,         // 'A'
    User = 20 << 3,      // 'U'
};
inline constexpr std::uint8_t kSeedPrefix = 18 << 3;  // 'S'

// CRC-16/XMODEM (polynomial 0x1021, initial value 0).
std::uint16_t crc16_xmodem(std::span<const std::uint8_t> data) noexcept;

// An Ed25519 key pair held as its 32-byte seed. The seed is wiped when the object goes.
class KeyPair {
  public:
    // Decodes a seed text ("SU..."). Only user seeds are accepted. The error text is the
    // cause alone (e.g. "invalid checksum").
    [[nodiscard]] static tl::expected<KeyPair, std::string> from_user_seed(
        std::string_view seed_text);

    KeyPair(const KeyPair&) = delete;
    KeyPair& operator=(const KeyPair&) = delete;
    KeyPair(KeyPair&& other) noexcept;
    KeyPair& operator=(KeyPair&& other) noexcept;
    ~KeyPair();

    KeyType type() const noexcept { return type_; }
    // The raw 64-byte Ed25519 signature of `data`.
    [[nodiscard]] tl::expected<std::array<std::uint8_t, 64>, std::string> sign(
        std::span<const std::uint8_t> data) const;
    // The encoded public key ("U..."), or an error text.
    [[nodiscard]] tl::expected<std::string, std::string> public_key() const;

  private:
    KeyPair(KeyType type, const std::uint8_t* seed) noexcept;
    void wipe() noexcept;

    KeyType type_ = KeyType::User;
    std::array<std::uint8_t, 32> seed_{};
};

}  // namespace rmm_nats_transport::nkeys
