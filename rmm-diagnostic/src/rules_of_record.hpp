// The rules of record over a whole bundle text, as they are written: each in turn replaces every
// match over the raw text (a JSON string's escapes are characters like any other), each working on
// the output of the rules before it. Every piece of their output remembers where it came from, so
// that what they remove is carried into the pipeline's judging of the text's JSON texts: a match
// that starts inside a JSON string's body ends with that string (the one allowance: the record's
// other members stay); a match that enters or leaves a JSON text takes it whole; what the matches
// removed of the string bodies inside a JSON text is told to the JSON judge, which judges each
// such string as any string is and takes that away besides (json_texts.cpp). What a replacement
// writes again of its match's start (a label) is not removed. Each rule's matches are found in one
// pass: where a match may start is read with the
// rule's head, and the match is read over the raw text from a start outside the string bodies, or
// over the text cut where the body ends from a start inside one, so that no search reads past a
// body it is then cut to. Which texts are JSON texts is the pipeline's (pipeline.cpp); the rules
// are rules.cpp's; how a JSON text is read, json_reading.hpp's.
#pragma once

#include <re2/re2.h>
#include <re2/set.h>

#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "json_reading.hpp"
#include "rmm_diagnostic/redaction.hpp"

namespace rmm_diagnostic::redaction {

class Replacing;

class RulesOfRecord {
  public:
    // `text` and `jsons` (in order, apart from each other) stay alive while this does.
    RulesOfRecord(std::string_view text, const std::vector<Span>& jsons);

    // The rules (their numbers in `rules`, in order; `screen` holds their patterns in the same
    // order) over the whole text. They stay alive while this does.
    void run(const std::vector<RedactionRule>& rules, const std::vector<std::size_t>& record,
             const re2::RE2::Set& screen);

    bool changed() const noexcept { return changed_; }
    // Whether a match entered or left the JSON text: it goes whole.
    bool reached(std::size_t json) const { return reached_[json]; }
    // What the rules removed inside a JSON text that no match reached.
    const RecordedInJson& inside(std::size_t json) const;

    // The output in order: `free` for each stretch that stands outside the JSON texts, `json`
    // once where each JSON text no match reached stands; what stands of a JSON text a match
    // reached is left out.
    void walk(const std::function<void(std::string_view)>& free,
              const std::function<void(std::size_t)>& json) const;

    // The output whole, what stands of a JSON text a match reached left out.
    std::string kept_text() const;

  private:
    static constexpr std::size_t kWritten = std::numeric_limits<std::size_t>::max();

    // A run of the current text: from `src` of the original, or written by a rule.
    struct Piece {
        std::size_t at = 0;
        std::size_t src = kWritten;
        // A written piece: the JSON text and string body where its match started (-1: none).
        int json = -1;
        int body = -1;
    };

    struct Region {
        int json = -1;
        int body = -1;
        bool operator==(const Region&) const = default;
    };

    // The text one rule writes in place of the current one, piece by piece; `written`, the
    // replacement of its last match.
    struct Rewritten {
        std::string text;
        std::vector<Piece> pieces;
        std::string written;
    };
    // Where a rule's matches are being found: the region the last match found starts in, and the
    // body of the last start inside one with where it ends (the starts come in order, so a long
    // string with many matches is walked to its end once a rule, not once a match).
    struct MatchCursor {
        Region region;
        Region body;
        std::size_t body_end = 0;
    };

    bool apply(const RedactionRule& rule);
    void copy(Rewritten& out, std::size_t from, std::size_t to) const;
    bool next_match(Replacing& replacing, MatchCursor& cursor, std::size_t at);
    void replace_match(Rewritten& out, const Replacing& replacing, Region region);
    void parts(const std::function<void(int, std::string_view)>& part) const;
    std::size_t piece_at(std::size_t at) const;
    std::size_t piece_end(std::size_t p) const;
    Region region_of_source(std::size_t src);
    Region region_at(std::size_t at);
    const std::vector<Span>& bodies(int json);
    std::size_t body_end(std::size_t start, Region r);
    void mark_reached(std::size_t start, std::size_t end, Region r);
    bool in_a_secret_member(std::size_t start, std::size_t end, int json);
    void finish();

    std::string_view original_;
    const std::vector<Span>& jsons_;
    std::string text_;  // the current text, once a rule has changed it
    std::string_view current_;
    std::vector<Piece> pieces_;
    // The string bodies of the JSON texts a match started in, read when first needed.
    std::unordered_map<int, std::vector<Span>> bodies_;
    std::vector<std::pair<int, int>> changed_bodies_;
    std::vector<bool> reached_;
    std::unordered_map<std::size_t, RecordedInJson> inside_;  // of the JSON texts the rules changed
    bool changed_ = false;
};

}  // namespace rmm_diagnostic::redaction
