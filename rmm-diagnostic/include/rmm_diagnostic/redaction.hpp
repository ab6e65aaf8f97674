// The redaction pipeline: an ordered list of named rules (pattern, replacement) applied in
// turn to every text that goes into a bundle, then the "NAME=VALUE" and "name: value" pairs and
// URL query parameters named by a secret key (secret_keys.hpp).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "rmm_diagnostic/error.hpp"

namespace re2 {
class RE2;
}

namespace rmm_diagnostic::redaction {

struct RedactionRule {
    std::string name;
    std::shared_ptr<const re2::RE2> pattern;
    std::string replacement;  // "$1"/"$2" stand for capture groups
};

// The pattern as written for the engine: `\s`/`\S` as the Unicode White_Space class and
// its complement.
std::string engine_pattern(std::string_view pattern);

class RedactionPipeline {
  public:
    [[nodiscard]] static tl::expected<RedactionPipeline, error::DiagnosticError> default_pipeline();
    [[nodiscard]] static tl::expected<RedactionRule, error::DiagnosticError> make_rule(
        std::string name, std::string_view pattern, std::string_view replacement);

    // The redacted text; ill-formed UTF-8 is replaced by U+FFFD first, the pairs named by a
    // secret key are redacted last.
    std::string apply(std::string_view text) const;

    const std::vector<RedactionRule>& rules() const noexcept { return rules_; }

  private:
    std::vector<RedactionRule> rules_;
};

}  // namespace rmm_diagnostic::redaction
