#include "rmm_credentials/types.hpp"

#include <openssl/crypto.h>

namespace rmm_credentials::types {

std::string_view to_text(StoreKind kind) noexcept {
    switch (kind) {
        case StoreKind::Tpm2:
            return "tpm2";
        case StoreKind::File:
            return "file";
        case StoreKind::Uninitialized:
            return "uninitialized";
    }
    return "uninitialized";
}

RmmError err_credential(std::string text) {
    return RmmError::credential_error(std::move(text));
}

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
    if (this != &other) {
        wipe();
        bytes_ = other.bytes_;
    }
    return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
        wipe();
        bytes_ = std::move(other.bytes_);
        other.wipe();
    }
    return *this;
}

void SecretBytes::resize(std::size_t n) {
    if (n <= bytes_.size()) {
        if (n < bytes_.size()) OPENSSL_cleanse(bytes_.data() + n, bytes_.size() - n);
        bytes_.resize(n);
        return;
    }
    // Growing may reallocate: copy into a fresh buffer and wipe the old one.
    std::vector<unsigned char> grown(n, 0);
    std::copy(bytes_.begin(), bytes_.end(), grown.begin());
    wipe();
    bytes_ = std::move(grown);
}

void SecretBytes::wipe() noexcept {
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
    bytes_.clear();
}

}  // namespace rmm_credentials::types
