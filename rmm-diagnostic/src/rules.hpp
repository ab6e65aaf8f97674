// What the pipeline's rules share with the texts that run them: the screen that tells which rules
// may match a text, and a rule run over a JSON string's text, whose start is no line's start.
#pragma once

#include <re2/re2.h>
#include <re2/set.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rmm_diagnostic/redaction.hpp"

namespace rmm_diagnostic::redaction {

// The first and last lines of a private-key block.
inline constexpr const char* kKeyBegin = "-----BEGIN [A-Z0-9 ]*PRIVATE KEY[A-Z ]*-----";
inline constexpr const char* kKeyEnd = "-----END [A-Z0-9 ]*PRIVATE KEY[A-Z ]*-----";

// Which rules may match a text: every rule's pattern in one automaton, those that judge JSON
// string values in another; and the first and last lines of a private-key block.
struct RedactionPipeline::Screen {
    re2::RE2::Set all{RE2::Options(), RE2::UNANCHORED};
    re2::RE2::Set strings{RE2::Options(), RE2::UNANCHORED};
    re2::RE2 key_begin{kKeyBegin};
    re2::RE2 key_end{kKeyEnd};
};

// The numbers of the rules of `set` that may match `text`, in order; none when the screen could
// not tell (its automaton ran out of memory on a long text): every rule may then.
std::optional<std::vector<int>> screened(const re2::RE2::Set& set, std::string_view text);

bool is_screened_out(const std::optional<std::vector<int>>& matching, std::size_t rule);

// Whether any rule of `set` may match `text`.
bool may_match(const re2::RE2::Set& set, std::string_view text);

// Every match of the rule in `text` replaced, as the engine's global replacement does, but with
// the text's start no line's start (the text of a JSON string): a rule anchored at a line's start
// ("^password:") does not fire there. True when something was replaced.
bool replace_inside(std::string& text, const RedactionRule& rule);

}  // namespace rmm_diagnostic::redaction
