#include <rmm_common/types/backup.hpp>

#include <openssl/crypto.h>

namespace rmm_common::types::backup {

namespace {

void cleanse(std::string& s) noexcept {
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
    s.clear();
}

}  // namespace

// Moves copy and then wipe the source: moving a short string would otherwise leave its
// bytes behind in the source's inline buffer.
Passphrase::Passphrase(std::string text) : text_(text) {
    cleanse(text);
}

// NOLINTNEXTLINE(performance-move-constructor-init): the copy is the point, see above.
Passphrase::Passphrase(Passphrase&& other) noexcept : text_(other.text_) {
    other.wipe();
}

Passphrase& Passphrase::operator=(const Passphrase& other) {
    if (this != &other) {
        wipe();
        text_ = other.text_;
    }
    return *this;
}

Passphrase& Passphrase::operator=(Passphrase&& other) noexcept {
    if (this != &other) {
        wipe();
        text_ = other.text_;
        other.wipe();
    }
    return *this;
}

Passphrase::~Passphrase() {
    wipe();
}

void Passphrase::wipe() noexcept {
    cleanse(text_);
}

}  // namespace rmm_common::types::backup
