// A text with some of its spans replaced, in order; the parts between them copied as they
// stand.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace rmm_diagnostic::redaction {

class Spliced {
  public:
    explicit Spliced(std::string_view text) : text_(text) {}

    // [from, to) of the text becomes `with`; spans come in order and do not overlap.
    void replace(std::size_t from, std::size_t to, std::string_view with) {
        out_.append(text_.substr(copied_, from - copied_));
        out_ += with;
        copied_ = to;
        changed_ = true;
    }

    // The new text, none when nothing was replaced.
    std::optional<std::string> finish() && {
        if (!changed_) return std::nullopt;
        out_.append(text_.substr(copied_));
        return std::move(out_);
    }

  private:
    std::string_view text_;
    std::string out_;
    std::size_t copied_ = 0;
    bool changed_ = false;
};

}  // namespace rmm_diagnostic::redaction
