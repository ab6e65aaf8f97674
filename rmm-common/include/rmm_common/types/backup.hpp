// The secret text the credential store hands out.
#pragma once

#include <string>
#include <string_view>

namespace rmm_common::types::backup {

// A secret UTF-8 text. Copying copies the text; when a value is discarded (destroyed,
// overwritten or moved from) its bytes are overwritten with zeros and its length set to
// zero before the memory is released. It has no display or debug form and is never
// serialised.
class Passphrase {
  public:
    Passphrase() = default;
    // The argument's own buffer is wiped once the text is copied in.
    explicit Passphrase(std::string text);
    Passphrase(const Passphrase& other) : text_(other.text_) {}
    Passphrase(Passphrase&& other) noexcept;
    Passphrase& operator=(const Passphrase& other);
    Passphrase& operator=(Passphrase&& other) noexcept;
    ~Passphrase();

    // The secret itself, for the one place that must hand it on.
    std::string_view expose() const noexcept { return text_; }
    bool empty() const noexcept { return text_.empty(); }

  private:
    void wipe() noexcept;
    std::string text_;
};

}  // namespace rmm_common::types::backup
