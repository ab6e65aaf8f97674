// Small cryptographic helpers on OpenSSL: SHA-256, secure random bytes, secure wipe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rmm_base::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::span<const std::uint8_t> data) noexcept;
Sha256Digest sha256(std::string_view data) noexcept;
// Lower-case hex of the digest.
std::string sha256_hex(std::string_view data);

// Incremental SHA-256.
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::span<const std::uint8_t> data) noexcept;
    void update(std::string_view data) noexcept;
    Sha256Digest finish() noexcept;

  private:
    void* ctx_;
};

// Fills `out` from the operating system's secure generator; false on failure.
[[nodiscard]] bool random_bytes(std::span<std::uint8_t> out) noexcept;
// `n` secure random bytes; empty on failure (n > 0).
std::vector<std::uint8_t> random_bytes(std::size_t n);

// Overwrites `n` bytes at `p` with zeros in a way the compiler cannot drop.
void secure_wipe(void* p, std::size_t n) noexcept;
inline void secure_wipe(std::string& s) noexcept {
    secure_wipe(s.data(), s.size());
    s.clear();
}

}  // namespace rmm_base::crypto
