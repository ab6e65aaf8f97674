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

bool RulesOfRecord::apply(const RedactionRule& rule) {
    const re2::StringPiece whole(current_.data(), current_.size());
    constexpr int kMaxGroups = 10;
    const int groups = std::min(1 + re2::RE2::MaxSubmatch(rule.replacement), kMaxGroups);
    re2::StringPiece m[kMaxGroups];
    std::string out;
    std::vector<Piece> pieces;
    std::size_t copied = 0;
    // The current text's [from, to) with its pieces.
    const auto copy = [&](std::size_t from, std::size_t to) {
        if (from >= to) return;
        for (std::size_t p = piece_at(from); p < pieces_.size() && pieces_[p].at < to; ++p) {
            Piece piece = pieces_[p];
            const std::size_t at = std::max(piece.at, from);
            if (piece.src != kWritten) piece.src += at - piece.at;
            piece.at = out.size() + (at - from);
            pieces.push_back(piece);
        }
        out.append(current_.substr(from, to - from));
    };
    bool any = false;
    // Where the body of the last match that started in one ends: the matches come in order, so a
    // long string with many matches is walked to its end once a rule, not once a match.
    Region last_body{-1, -1};
    std::size_t last_body_end = 0;
    std::size_t pos = 0;
    while (pos <= current_.size() &&
           rule.pattern->Match(whole, pos, current_.size(), re2::RE2::UNANCHORED, m, groups)) {
        const auto start = static_cast<std::size_t>(m[0].data() - current_.data());
        std::size_t end = start + m[0].size();
        const Region r = region_at(start);
        if (r.body >= 0) {
            // A match that starts in a string's body ends with that string: the rule again, over
            // the text as though it ended there.
            if (!(r == last_body)) {
                last_body = r;
                last_body_end = body_end(start, r);
            }
            const std::size_t stop = last_body_end;
            if (end > stop) {
                const re2::StringPiece context(current_.data(), stop);
                if (!rule.pattern->Match(context, start, stop, re2::RE2::ANCHOR_START, m, groups)) {
                    pos = start + 1;
                    continue;
                }
                end = start + m[0].size();
            }
        }
        if (end == start) {
            pos = start + 1;  // no rule matches nothing; stepping on keeps the loop finite
            continue;
        }
        if (!any) {
            out.reserve(current_.size());
            any = true;
        }
        if (r.body >= 0)
            changed_bodies_.emplace_back(r.json, r.body);
        else
            judge_span(start, end, r);
        copy(copied, start);
        const Piece written{out.size(), kWritten, r.json, r.body};
        rule.pattern->Rewrite(&out, rule.replacement, m, groups);
        if (out.size() > written.at) pieces.push_back(written);
        copied = end;
        pos = end;
    }
    if (!any) return false;
    copy(copied, current_.size());
    if (pieces.empty()) pieces.push_back(Piece{0, kWritten, -1, -1});
    text_ = std::move(out);
    current_ = text_;
    pieces_ = std::move(pieces);
    changed_ = true;
    return true;
}

// A match that starts outside the string bodies: one that enters or leaves a JSON text takes it
// whole (and the JSON text it started in); one that stays in the structure of its JSON text takes
// a member's value.
void RulesOfRecord::judge_span(std::size_t start, std::size_t end, Region r) {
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
    if (!other) {
        if (r.json >= 0) take_member(start, end, r.json);
        return;
    }
    if (r.json >= 0) reached_[static_cast<std::size_t>(r.json)] = true;
    for (const int j : entered)
        if (j >= 0) reached_[static_cast<std::size_t>(j)] = true;
}

// A match in the structure of one JSON text: it starts at a member's name and ends in that
// member, which then loses its value; any other goes whole with its JSON text.
void RulesOfRecord::take_member(std::size_t start, std::size_t end, int json) {
    const auto j = static_cast<std::size_t>(json);
    const Piece& first = pieces_[piece_at(start)];
    const auto whole = [&] { reached_[j] = true; };
    if (first.src == kWritten) return whole();
    const std::size_t quote = first.src + (start - first.at);
    const Span text = jsons_[j];
    const auto& b = bodies(json);
    const auto name = first_ending_after(b, quote);
    if (name == b.end() || name->from != quote + 1) return whole();
    const std::string_view s = original_.substr(0, text.to);
    const std::size_t colon = skip_json_blanks(s, name->to + 1);
    if (colon >= s.size() || s[colon] != ':') return whole();
    const std::size_t value = skip_json_blanks(s, colon + 1);
    if (value >= s.size()) return whole();
    const std::size_t value_end = json_value_end(s, value);
    for (std::size_t p = piece_at(start); p < pieces_.size() && pieces_[p].at < end; ++p) {
        const Piece& piece = pieces_[p];
        if (piece.src == kWritten) continue;
        const std::size_t last = piece.src + (std::min(piece_end(p), end) - piece.at) - 1;
        if (last >= value_end) return whole();
    }
    inside_[j].taken_members.push_back(quote - text.from);
}

// The bodies the rules changed in each JSON text no match reached, as the rules left them.
void RulesOfRecord::finish() {
    for (auto& [json, in] : inside_) {
        std::sort(in.taken_members.begin(), in.taken_members.end());
        in.taken_members.erase(std::unique(in.taken_members.begin(), in.taken_members.end()),
                               in.taken_members.end());
    }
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
    std::vector<std::string> contents(changed_bodies_.size());
    for (std::size_t p = 0; p < pieces_.size(); ++p) {
        const Piece& piece = pieces_[p];
        const std::size_t end = piece_end(p);
        if (piece.src == kWritten) {
            if (piece.body < 0) continue;
            const auto it = std::lower_bound(changed_bodies_.begin(), changed_bodies_.end(),
                                             std::pair{piece.json, piece.body});
            if (it != changed_bodies_.end() && *it == std::pair{piece.json, piece.body})
                contents[static_cast<std::size_t>(it - changed_bodies_.begin())].append(
                    current_.substr(piece.at, end - piece.at));
            continue;
        }
        const std::size_t from = piece.src;
        const std::size_t to = piece.src + (end - piece.at);
        for (auto span = first_ending_after(spans, from); span != spans.end() && span->from < to;
             ++span) {
            const std::size_t a = std::max(from, span->from);
            const std::size_t b = std::min(to, span->to);
            contents[static_cast<std::size_t>(span - spans.begin())].append(
                original_.substr(a, b - a));
        }
    }
    for (std::size_t i = 0; i < changed_bodies_.size(); ++i) {
        const auto j = static_cast<std::size_t>(changed_bodies_[i].first);
        inside_[j].bodies.emplace_back(spans[i].from - jsons_[j].from, std::move(contents[i]));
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
