// What the pipeline's rules share with the texts that run them: the screen that tells which rules
// may match a text, and a rule run over a JSON string's text, whose start is no line's start.
#pragma once

#include <re2/re2.h>
#include <re2/set.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rmm_diagnostic/redaction.hpp"

namespace rmm_diagnostic::redaction {

// Which rules may match a text: every rule's pattern in one automaton, those that judge JSON
// string values in another, the rules of record (which run first over the whole text; their
// numbers in `of_record`) in a third, those for JSON members, from a member's start, in a fourth;
// the numbers of the rules of the second and the fourth in `in_strings` and `for_members`.
struct RedactionPipeline::Screen {
    re2::RE2::Set all{RE2::Options(), RE2::UNANCHORED};
    re2::RE2::Set strings{RE2::Options(), RE2::UNANCHORED};
    re2::RE2::Set record{RE2::Options(), RE2::UNANCHORED};
    // The rules for JSON members, as they match a member from its start.
    re2::RE2::Set members{RE2::Options(), RE2::ANCHOR_START};
    std::vector<std::size_t> in_strings;
    std::vector<std::size_t> of_record;
    std::vector<std::size_t> for_members;
};

// The numbers of the rules of `set` that may match `text`, in order; none when the screen could
// not tell (its automaton ran out of memory on a long text): every rule may then.
std::optional<std::vector<int>> screened(const re2::RE2::Set& set, std::string_view text);

bool is_screened_out(const std::optional<std::vector<int>>& matching, std::size_t rule);

// Whether any rule of `set` may match `text`: cheaper than the list of them, which a text that
// none may match does not need.
bool may_match(const re2::RE2::Set& set, std::string_view text);

// The rules of `set` (`count` of them) that its screen finds in `text`, in order, each handed by
// its number in the set to `apply`, which says whether it changed the text; the text, seen through
// the reference, is then screened again, as a replacement may make a later rule match where none
// did.
template <class Text, class Apply>
void each_screened(const re2::RE2::Set& set, std::size_t count, const Text& text, Apply apply) {
    auto matching = screened(set, text);
    for (std::size_t n = 0; n < count; ++n)
        if (!is_screened_out(matching, n) && apply(n)) matching = screened(set, text);
}

// A JSON string's text as the rules judge it: behind one character that is neither a line break
// nor part of a word, so that its start is no line's start and a rule anchored there
// ("^password:") does not fire at it.
inline constexpr char kSentinel = '\x01';
std::string behind_sentinel(std::string_view text);

// One rule's matches, each replaced as the engine writes its replacement: the groups the
// replacement needs, the last match found, and where a match may start (the rule's head).
class Replacing {
  public:
    explicit Replacing(const RedactionRule& rule);

    // The rule's match over `context` (what stands before `at` is read as context only, for "^"
    // and "\b"; the context's end is the text's end, for "\z"): starting at `at` when
    // `anchored`, otherwise the leftmost one starting at or after it.
    bool match(std::string_view context, std::size_t at, bool anchored);
    // The last match, in its context.
    std::size_t start() const { return static_cast<std::size_t>(groups_[0].data() - base_); }
    std::size_t end() const { return start() + groups_[0].size(); }
    // The leftmost place at or after `at` where the rule matches over `text`, read with the rule's
    // head: no further than the head of that match.
    std::optional<std::size_t> head_at_or_after(std::string_view text, std::size_t at) const;
    // The last match's replacement, appended.
    void write(std::string& out) const;

  private:
    static constexpr int kMaxGroups = 10;

    const RedactionRule& rule_;
    int count_;  // the groups the replacement needs, the whole match first
    re2::StringPiece groups_[kMaxGroups];
    const char* base_ = nullptr;
};

// Every match that `next(at)` finds (the first at or after `at`, held by `replacing`), in order,
// replaced: `copy(from, to)` takes the text between matches and after the last, `replaced()` each
// match, `[start, end)` of the text; a match of nothing is stepped over (no rule matches nothing;
// stepping on keeps the loop finite). Whether any matched; when none did, nothing was copied.
template <class Next, class Copy, class Replaced>
bool replace_each(const Replacing& replacing, std::size_t size, Next next, Copy copy,
                  Replaced replaced) {
    std::size_t copied = 0;
    std::size_t at = 0;
    bool any = false;
    while (at <= size && next(at)) {
        const std::size_t start = replacing.start();
        const std::size_t end = replacing.end();
        if (end == start) {
            at = start + 1;
            continue;
        }
        any = true;
        copy(copied, start);
        replaced();
        copied = end;
        at = end;
    }
    if (any) copy(copied, size);
    return any;
}

// Where a byte of a text the rules changed came from: a byte of the text before them, or written.
inline constexpr std::size_t kWrittenByte = static_cast<std::size_t>(-1);

// Every match of the rule in `context` (a text behind its sentinel) replaced, as the engine's
// global replacement does, the sentinel kept. True when that changed the text. With `from` (one
// entry a byte of `context`): a byte copied keeps its entry, a byte the rule wrote is kWrittenByte,
// but for what a replacement writes again of its match's start and end (a label, a closing quote)
// when `same_ends_kept`, which keeps the entries of the match's bytes it writes again.
bool replace_after_sentinel(std::string& context, const RedactionRule& rule,
                            std::vector<std::size_t>* from = nullptr, bool same_ends_kept = false);

}  // namespace rmm_diagnostic::redaction
