// Shared types of the credential store: backend kinds, the error helper and a wiped byte
// buffer for key material.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <rmm_common/error.hpp>

namespace rmm_credentials::types {

using rmm_common::error::RmmError;

// The backend behind a CredentialStore. Only File is ever produced.
enum class StoreKind : std::uint8_t { Tpm2, File, Uninitialized };

// "tpm2", "file", "uninitialized" (the text used in log records).
std::string_view to_text(StoreKind kind) noexcept;

// An RmmError of kind CredentialError carrying `text`.
RmmError err_credential(std::string text);

// Raw secret bytes (key material). Overwritten with zeros when released or reassigned.
class SecretBytes {
  public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t size) : bytes_(size, 0) {}
    SecretBytes(const SecretBytes& other) : bytes_(other.bytes_) {}
    SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.wipe(); }
    SecretBytes& operator=(const SecretBytes& other);
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    ~SecretBytes() { wipe(); }

    unsigned char* data() noexcept { return bytes_.data(); }
    const unsigned char* data() const noexcept { return bytes_.data(); }
    std::size_t size() const noexcept { return bytes_.size(); }
    bool empty() const noexcept { return bytes_.empty(); }
    void resize(std::size_t n);
    // Zeros every byte and empties the buffer.
    void wipe() noexcept;

  private:
    std::vector<unsigned char> bytes_;
};

}  // namespace rmm_credentials::types
