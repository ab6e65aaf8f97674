// The rules of record over the raw whole text, their output in pieces that remember where they
// came from (rules_of_record.hpp).
#include "rules_of_record.hpp"

#include <algorithm>

#include "rules.hpp"

namespace rmm_diagnostic::redaction {

namespace {

// The first span that ends after `at`.
std::vector<Span>::const_iterator first_ending_after(const std::vector<Span>& spans,
                                                     std::size_t at) {
    return std::upper_bound(spans.begin(), spans.end(), at,
                            [](std::size_t v, const Span& s) { return v < s.to; });
}

}  // namespace

RulesOfRecord::RulesOfRecord(std::string_view text, const std::vector<Span>& jsons)
    : original_(text),
      jsons_(jsons),
      current_(text),
      pieces_{Piece{0, 0, -1, -1}},
      reached_(jsons_.size()) {}

const RecordedInJson& RulesOfRecord::inside(std::size_t json) const {
    static const RecordedInJson kNothing;
    const auto it = inside_.find(json);
    return it == inside_.end() ? kNothing : it->second;
}

void RulesOfRecord::run(const std::vector<RedactionRule>& rules,
                        const std::vector<std::size_t>& record, const re2::RE2::Set& screen) {
    each_screened(screen, record.size(), current_,
                  [&](std::size_t n) { return apply(rules[record[n]]); });
    if (changed_) finish();
}

std::size_t RulesOfRecord::piece_at(std::size_t at) const {
    const auto it = std::upper_bound(pieces_.begin(), pieces_.end(), at,
                                     [](std::size_t v, const Piece& p) { return v < p.at; });
    return it == pieces_.begin() ? 0 : static_cast<std::size_t>(it - pieces_.begin()) - 1;
}

std::size_t RulesOfRecord::piece_end(std::size_t p) const {
    return p + 1 < pieces_.size() ? pieces_[p + 1].at : current_.size();
}

const std::vector<Span>& RulesOfRecord::bodies(int json) {
    const auto [found, fresh] = bodies_.try_emplace(json);
    std::vector<Span>& bodies = found->second;
    if (!fresh) return bodies;
    const Span text = jsons_[static_cast<std::size_t>(json)];
    const std::string_view s = original_.substr(0, text.to);
    for (std::size_t i = text.from; i < text.to; ++i) {
        if (s[i] != '"') continue;
        const std::size_t end = json_string_end(s, i);
        bodies.push_back(Span{i + 1, end - 1});
        i = end - 1;
    }
    return bodies;
}

RulesOfRecord::Region RulesOfRecord::region_of_source(std::size_t src) {
    const auto json = first_ending_after(jsons_, src);
    if (json == jsons_.end() || json->from > src) return {};
    const int j = static_cast<int>(json - jsons_.begin());
    const auto& b = bodies(j);
    const auto body = first_ending_after(b, src);
    if (body == b.end() || body->from > src) return {j, -1};
    return {j, static_cast<int>(body - b.begin())};
}

RulesOfRecord::Region RulesOfRecord::region_at(std::size_t at) {
    const Piece& p = pieces_[piece_at(at)];
    if (p.src == kWritten) return {p.json, p.body};
    return region_of_source(p.src + (at - p.at));
}

// Where the string body holding `start` ends in the current text: its original characters and
// what the rules wrote in it.
std::size_t RulesOfRecord::body_end(std::size_t start, Region r) {
    const Span body = bodies(r.json)[static_cast<std::size_t>(r.body)];
    for (std::size_t p = piece_at(start); p < pieces_.size(); ++p) {
        const Piece& piece = pieces_[p];
        const std::size_t from = std::max(piece.at, start);
        if (piece.src == kWritten) {
            if (Region{piece.json, piece.body} == r) continue;
            return from;
        }
        const std::size_t src = piece.src + (from - piece.at);
        if (src < body.from || src >= body.to) return from;
        if (body.to < piece.src + (piece_end(p) - piece.at))
            return piece.at + (body.to - piece.src);
    }
    return current_.size();
}

// Each match of the rule, leftmost first, as over the raw text but for the one allowance (found by
// next_match), replaced (replace_match); what stands between the matches copied with its pieces.
bool RulesOfRecord::apply(const RedactionRule& rule) {
    Replacing replacing(rule);
    Rewritten out;
    MatchCursor cursor;
    const bool any = replace_each(
        replacing, current_.size(),
        [&](std::size_t at) { return next_match(replacing, cursor, at); },
        [&](std::size_t from, std::size_t to) { copy(out, from, to); },
        [&] { replace_match(out, replacing, cursor.region); });
    if (!any) return false;
    if (out.pieces.empty()) out.pieces.push_back(Piece{0, kWritten, -1, -1});
    text_ = std::move(out.text);
    current_ = text_;
    pieces_ = std::move(out.pieces);
    changed_ = true;
    return true;
}

// The current text's [from, to) appended to `out`, with its pieces.
void RulesOfRecord::copy(Rewritten& out, std::size_t from, std::size_t to) const {
    if (out.text.capacity() < current_.size()) out.text.reserve(current_.size());
    if (from >= to) return;
    for (std::size_t p = piece_at(from); p < pieces_.size() && pieces_[p].at < to; ++p) {
        Piece piece = pieces_[p];
        const std::size_t at = std::max(piece.at, from);
        if (piece.src != kWritten) piece.src += at - piece.at;
        piece.at = out.text.size() + (at - from);
        out.pieces.push_back(piece);
    }
    out.text.append(current_.substr(from, to - from));
}

// The rule's leftmost match at or after `at`, held by `replacing`, and the region it starts in
// (`cursor.region`). The leftmost match starts at the leftmost place where the rule's head matches
// (it matches where the rule does): from there, outside the string bodies, the match is the rule's
// over the raw text; inside a body, it is the leftmost the rule makes over the text cut where that
// body ends, from there on (a start inside a body where the cut rule does not match is no start;
// the raw rule matches wherever the cut one does, for none of the rules of record looks past its
// match but through "\z", which the cut text's end also gives). So no search reads past the body
// it is cut to, and each rule reads the text once.
bool RulesOfRecord::next_match(Replacing& replacing, MatchCursor& cursor, std::size_t at) {
    while (at <= current_.size()) {
        const auto start = replacing.head_at_or_after(current_, at);
        if (!start) return false;
        cursor.region = region_at(*start);
        if (cursor.region.body < 0) {
            if (replacing.match(current_, *start, true)) return true;
            at = *start + 1;
            continue;
        }
        // A body stands in one part: nothing written from outside it stands inside it, for a
        // match that starts outside a body and ends inside it takes the body's start with it.
        if (!(cursor.region == cursor.body)) {
            cursor.body = cursor.region;
            cursor.body_end = body_end(*start, cursor.region);
        }
        if (replacing.match(current_.substr(0, cursor.body_end), *start, false)) return true;
        at = std::max(cursor.body_end, *start + 1);
    }
    return false;
}

// The match `replacing` holds, starting in `region`, replaced in `out`. In a string body, what the
// replacement writes again of the match's start (a label, or the whole match when it was redacted
// already) stays the body's own: the rules did not remove it. Outside the bodies, the JSON texts
// the match reached are marked.
void RulesOfRecord::replace_match(Rewritten& out, const Replacing& replacing, Region region) {
    const std::size_t start = replacing.start();
    const std::size_t end = replacing.end();
    out.written.clear();
    replacing.write(out.written);
    std::size_t same = 0;
    if (region.body >= 0) {
        while (same < out.written.size() && start + same < end &&
               out.written[same] == current_[start + same])
            ++same;
        copy(out, start, start + same);
        if (same < end - start || same < out.written.size())
            changed_bodies_.emplace_back(region.json, region.body);
    } else {
        mark_reached(start, end, region);
    }
    const Piece piece{out.text.size(), kWritten, region.json, region.body};
    out.text.append(out.written, same);
    if (out.text.size() > piece.at) out.pieces.push_back(piece);
}

// The JSON texts reached by a match that starts outside the string bodies, [start, end) of the
// current text, starting in the JSON text `r.json` (-1: in free text), marked so. What everything
// by construction rests on: after this,
// every JSON text whose original characters or written pieces the match covers, other than the
// one it starts in, is reached; and the one it starts in is reached unless the match lies wholly
// within it (no character of the free text, nor of another JSON text, between its start and its
// end) and within one member whose name the key set calls secret, from that name's opening quote
// to no further than that member's value, which the JSON judge then takes whole. So a match's
// change lands either in free text, which is written as the rules left it, or in a JSON text that
// goes whole, or in a value the judge takes; never in a JSON text judged from its original text.
void RulesOfRecord::mark_reached(std::size_t start, std::size_t end, Region r) {
    bool other = false;
    std::vector<int> entered;
    for (std::size_t p = piece_at(start); p < pieces_.size() && pieces_[p].at < end; ++p) {
        const Piece& piece = pieces_[p];
        if (piece.src == kWritten) {
            if (piece.json != r.json) {
                other = true;
                entered.push_back(piece.json);
            }
            continue;
        }
        const std::size_t from = piece.src + (std::max(piece.at, start) - piece.at);
        const std::size_t to = piece.src + (std::min(piece_end(p), end) - piece.at);
        std::size_t outside = from;  // the first character not yet known to lie in a JSON text
        for (auto json = first_ending_after(jsons_, from); json != jsons_.end() && json->from < to;
             ++json) {
            if (json->from > outside && r.json >= 0) other = true;
            const int j = static_cast<int>(json - jsons_.begin());
            if (j != r.json) {
                other = true;
                entered.push_back(j);
            }
            outside = json->to;
        }
        if (outside < to && r.json >= 0) other = true;
    }
    if (r.json >= 0 && (other || !in_a_secret_member(start, end, r.json)))
        reached_[static_cast<std::size_t>(r.json)] = true;
    for (const int j : entered)
        if (j >= 0) reached_[static_cast<std::size_t>(j)] = true;
}

// Whether a match in the structure of one JSON text starts at the opening quote of a member's
// name that the key set calls secret and ends no further than that member's value (as the rule for
// JSON members "jwt", "jwt_token" and "jwt_cache" does); its change is then the judge's to make.
bool RulesOfRecord::in_a_secret_member(std::size_t start, std::size_t end, int json) {
    const auto j = static_cast<std::size_t>(json);
    const Piece& first = pieces_[piece_at(start)];
    if (first.src == kWritten) return false;
    const std::size_t quote = first.src + (start - first.at);
    const Span text = jsons_[j];
    const auto& b = bodies(json);
    const auto name = first_ending_after(b, quote);
    if (name == b.end() || name->from != quote + 1) return false;
    const std::string_view s = original_.substr(0, text.to);
    const auto value =
        secret_value(s, name->to + 1, json_body_text(s.substr(name->from, name->to - name->from)));
    if (!value) return false;
    const std::size_t value_end = value->to;
    for (std::size_t p = piece_at(start); p < pieces_.size() && pieces_[p].at < end; ++p) {
        const Piece& piece = pieces_[p];
        if (piece.src == kWritten) continue;
        const std::size_t last = piece.src + (std::min(piece_end(p), end) - piece.at) - 1;
        if (last >= value_end) return false;
    }
    return true;
}

// What the rules left of each body they changed in a JSON text no match reached: its stretches that
// stand in their output and what they wrote in it, in order.
void RulesOfRecord::finish() {
    // In order already when one rule changed them (its matches come in the text's order).
    if (!std::is_sorted(changed_bodies_.begin(), changed_bodies_.end()))
        std::sort(changed_bodies_.begin(), changed_bodies_.end());
    changed_bodies_.erase(std::unique(changed_bodies_.begin(), changed_bodies_.end()),
                          changed_bodies_.end());
    std::erase_if(changed_bodies_,
                  [&](const auto& c) { return reached_[static_cast<std::size_t>(c.first)]; });
    if (changed_bodies_.empty()) return;
    // Their spans, in the order of the text.
    std::vector<Span> spans;
    spans.reserve(changed_bodies_.size());
    for (const auto& [j, k] : changed_bodies_)
        spans.push_back(bodies(j)[static_cast<std::size_t>(k)]);
    std::vector<RecordedInJson::Body> left(changed_bodies_.size());
    for (std::size_t p = 0; p < pieces_.size(); ++p) {
        const Piece& piece = pieces_[p];
        const std::size_t end = piece_end(p);
        if (piece.src == kWritten) {
            if (piece.body < 0) continue;
            const auto it = std::lower_bound(changed_bodies_.begin(), changed_bodies_.end(),
                                             std::pair{piece.json, piece.body});
            if (it != changed_bodies_.end() && *it == std::pair{piece.json, piece.body})
                left[static_cast<std::size_t>(it - changed_bodies_.begin())].left.push_back(
                    RecordedInJson::Part{0, 0,
                                         std::string(current_.substr(piece.at, end - piece.at))});
            continue;
        }
        const std::size_t from = piece.src;
        const std::size_t to = piece.src + (end - piece.at);
        for (auto span = first_ending_after(spans, from); span != spans.end() && span->from < to;
             ++span)
            left[static_cast<std::size_t>(span - spans.begin())].left.push_back(
                RecordedInJson::Part{std::max(from, span->from) - span->from,
                                     std::min(to, span->to) - span->from,
                                     {}});
    }
    for (std::size_t i = 0; i < changed_bodies_.size(); ++i) {
        const auto j = static_cast<std::size_t>(changed_bodies_[i].first);
        left[i].at = spans[i].from - jsons_[j].from;
        inside_[j].bodies.push_back(std::move(left[i]));
    }
}

// The output in order, each stretch told with the JSON text it stands in (-1: none).
void RulesOfRecord::parts(const std::function<void(int, std::string_view)>& part) const {
    for (std::size_t p = 0; p < pieces_.size(); ++p) {
        const Piece& piece = pieces_[p];
        const std::size_t end = piece_end(p);
        if (end == piece.at) continue;
        if (piece.src == kWritten) {
            part(piece.json, current_.substr(piece.at, end - piece.at));
            continue;
        }
        const std::size_t to = piece.src + (end - piece.at);
        std::size_t at = piece.src;
        for (auto span = first_ending_after(jsons_, at); span != jsons_.end() && span->from < to;
             ++span) {
            const std::size_t from = std::max(at, span->from);
            if (from > at) part(-1, original_.substr(at, from - at));
            at = std::min(span->to, to);
            part(static_cast<int>(span - jsons_.begin()), original_.substr(from, at - from));
        }
        if (at < to) part(-1, original_.substr(at, to - at));
    }
}

void RulesOfRecord::walk(const std::function<void(std::string_view)>& free,
                         const std::function<void(std::size_t)>& json) const {
    std::vector<bool> told(jsons_.size());
    parts([&](int j, std::string_view text) {
        if (j < 0) return free(text);
        const auto n = static_cast<std::size_t>(j);
        if (reached_[n] || told[n]) return;
        told[n] = true;
        json(n);
    });
}

std::string RulesOfRecord::kept_text() const {
    std::string out;
    out.reserve(current_.size());
    parts([&](int j, std::string_view text) {
        if (j < 0 || !reached_[static_cast<std::size_t>(j)]) out += text;
    });
    return out;
}

}  // namespace rmm_diagnostic::redaction
