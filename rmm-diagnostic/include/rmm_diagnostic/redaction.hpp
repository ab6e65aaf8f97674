// The redaction pipeline: an ordered list of named rules (pattern, replacement) applied in turn to
// every text that goes into a bundle, then the "NAME=VALUE" and "name: value" pairs and URL query
// parameters named by a secret key (secret_keys.hpp, free_text.hpp).
//
// First the rules of record (the rule of private-key blocks and the nine that follow it) run over
// the raw whole text, as they are written: a JSON string's escapes are characters to them, and what
// they remove is gone wherever it stood, with one allowance: a match that starts inside a JSON
// string ends with that string (which is then judged as any string is, over its decoded text, and
// loses besides what they removed of it and what judging what they left of it takes away). A JSON
// text (the whole text, or what a line holds from one of its first opening brackets: the agent's
// own journal records, queue rows, alert records) that a match entered or left goes whole; the
// others stay JSON and are judged as JSON: a member named by a secret key gets the string
// "<REDACTED>" whatever its value, and every member name and string value (its decoded text) passes
// the rules and the "NAME=VALUE" and URL forms, but not the "name: value" pair rule (in a string,
// "label: text" is an error chain or prose); a string's start is not a line's start; a name the
// rules change is numbered where it would repeat another of its object; a string that is itself a
// JSON text is judged as JSON, unless a match of record removed some of its structure (what the
// match left of it is judged as JSON then, when it is JSON, otherwise the string as a string); a
// lone surrogate escape is a string's character, kept as written. Members and values nothing
// matches stay byte for byte. The rest of the text is free text, judged by the further rules and
// the names as one text in which every JSON text stands in as one word: a further rule or pair
// whose value reaches that word (a secret label before it) takes the JSON text whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "rmm_diagnostic/error.hpp"

namespace re2 {
class RE2;
}

namespace rmm_diagnostic::redaction {

struct RecordedInJson;

struct RedactionRule {
    std::string name;
    std::shared_ptr<const re2::RE2> pattern;
    std::string replacement;  // "$1"/"$2" stand for capture groups
    // Where else the rule applies besides free text: a rule for YAML's "key: value" lines does
    // not judge JSON string values; a rule for a JSON member ('"name": value') also judges
    // the members of a JSON text named by a secret key, as written.
    bool in_json_strings = true;
    bool json_member = false;
    // One of the rules of record: it runs first, over the raw whole text.
    bool of_record = false;
    // Where a match of the rule may start: a pattern that matches at a place exactly when the
    // rule does, and reads only the head of the match, so that a match's start is found without
    // reading its tail (none: the pattern itself).
    std::shared_ptr<const re2::RE2> head;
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
    // secret key are redacted last; JSON texts are judged as JSON.
    std::string apply(std::string_view text) const;

    const std::vector<RedactionRule>& rules() const noexcept { return rules_; }

  private:
    struct Screen;
    // What the string rules keep of a string's text, by the text (json_texts.cpp).
    struct KeptByRules;

    std::string free_text(std::string text, std::string_view json_opening) const;
    std::string json_text(std::string_view json, int depth,
                          const RecordedInJson* recorded = nullptr,
                          KeptByRules* known = nullptr) const;
    // A string of a JSON text the rules of record did not change (json_string), or changed
    // (string_losing, changed_string); one of either (judged_string).
    static constexpr std::size_t kUnchanged = static_cast<std::size_t>(-1);
    std::optional<std::string> json_string(std::string_view value, int depth) const;
    std::optional<std::string> string_losing(std::string_view value,
                                             const std::vector<std::uint8_t>& removed) const;
    std::optional<std::string> changed_string(std::string_view text,
                                              std::vector<std::uint8_t> removed,
                                              std::string_view left,
                                              const std::vector<std::size_t>& left_to_text,
                                              int depth, KeptByRules* known) const;
    std::optional<std::string> cut_json(std::string_view text, std::string_view left,
                                        const std::vector<std::size_t>& left_to_text,
                                        bool left_json, int depth, std::vector<std::uint8_t>& lost,
                                        KeptByRules* known, KeptByRules* memo) const;
    std::optional<std::string> judged_string(std::string_view raw, const RecordedInJson& recorded,
                                             std::size_t changed, int depth, std::string& text,
                                             KeptByRules* known) const;
    void string_rules(std::string& context, std::vector<std::size_t>* context_to_origin,
                      bool same_ends_kept) const;
    void mark_lost(std::string_view text, std::span<const std::size_t> text_to_changed, int depth,
                   bool json, std::vector<std::uint8_t>& lost, KeptByRules* known) const;
    std::string secret_member(std::string_view member, std::size_t value_at) const;

    std::vector<RedactionRule> rules_;
    // Whether any rule may match a text.
    std::shared_ptr<const Screen> screen_;
};

}  // namespace rmm_diagnostic::redaction
