// JSON texts, judged as JSON after the rules of record ran over the raw text (rules_of_record.cpp):
// a member named by a secret key loses its value; every member name and string value, its decoded
// text (a string those rules changed losing besides what they removed of it and what judging what
// they left of it takes away), passes the rules (a string's start is no line's start) and the
// "NAME=VALUE" and URL forms, a changed name numbered apart from its object's others; what nothing
// matches stays byte for byte, so that a record stays JSON. The rules are rules.cpp's, the names
// free_text.cpp's; which texts are JSON texts, and what stands around them, the pipeline's
// (pipeline.cpp).
#include "json_texts.hpp"

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "distinct_name.hpp"
#include "rmm_diagnostic/free_text.hpp"
#include "rmm_diagnostic/redaction.hpp"
#include "rmm_diagnostic/secret_keys.hpp"
#include "rules.hpp"
#include "spliced.hpp"

namespace rmm_diagnostic::redaction {

namespace {

// JSON texts within a text are judged as JSON to this depth of strings holding JSON texts.
constexpr int kMaxJsonInStrings = 4;
// The JSON text of a line starts at one of its first few opening brackets (a prefix may hold
// one: "agent[42]: [1]").
constexpr int kOpeningsTried = 4;

// The text of a JSON string literal (quotes included, valid).
std::string json_string_text(std::string_view literal) {
    const std::string_view body = literal.substr(1, literal.size() - 2);
    if (body.find('\\') == std::string_view::npos) return std::string(body);
    return json_body_text(body);
}

// Where each collection of a valid JSON text ends, by where it opens: read in one pass, the first
// time an object's names are wanted, so that an object's names are read without reading again the
// collections it holds (objects nested n deep cost n, not n²).
class CollectionEnds {
  public:
    explicit CollectionEnds(std::string_view s) {
        std::vector<std::size_t> open;
        for (std::size_t i = 0; i < s.size(); ++i) {
            const char c = s[i];
            if (c == '"') {
                i = json_string_end(s, i) - 1;
            } else if (c == '{' || c == '[') {
                open.push_back(ends_.size());
                ends_.emplace_back(i, s.size());
            } else if ((c == '}' || c == ']') && !open.empty()) {
                ends_[open.back()].second = i + 1;
                open.pop_back();
            }
        }
    }

    // Just after the collection opening at `at`.
    std::size_t end_of(std::size_t at) const {
        const auto it = std::lower_bound(ends_.begin(), ends_.end(), std::pair{at, std::size_t{0}});
        return it != ends_.end() && it->first == at ? it->second : at + 1;
    }

  private:
    std::vector<std::pair<std::size_t, std::size_t>> ends_;
};

// The names of the members of the object opening at `at` of a valid JSON text.
DistinctNames names_of_object(std::string_view s, std::size_t at, const CollectionEnds& ends) {
    DistinctNames names;
    std::size_t i = skip_json_blanks(s, at + 1);
    while (i < s.size() && s[i] == '"') {
        const std::size_t end = json_string_end(s, i);
        names.add(json_string_text(s.substr(i, end - i)));
        const std::size_t value = skip_json_blanks(s, skip_json_blanks(s, end) + 1);
        if (value >= s.size()) break;
        const bool collection = s[value] == '{' || s[value] == '[';
        i = skip_json_blanks(s, collection ? ends.end_of(value) : json_value_end(s, value));
        if (i >= s.size() || s[i] != ',') break;
        i = skip_json_blanks(s, i + 1);
    }
    return names;
}

// The value of a member ("name": value) of a JSON text, when the member is valid JSON.
std::optional<std::string_view> member_value(std::string_view member) {
    std::string object = "{";
    object += member;
    object += '}';
    if (member.empty() || member[0] != '"' || !accepts_json(object)) return std::nullopt;
    std::size_t at = skip_json_blanks(member, json_string_end(member, 0));
    if (at >= member.size() || member[at] != ':') return std::nullopt;
    at = skip_json_blanks(member, at + 1);
    return member.substr(at);
}

// A string that is one "name: value" pair alone, its value one word ("ldap_bind_pass: X"): a
// pair, not prose. A label followed by more words ("read creds: No such file") is an error
// chain or prose.
bool is_one_pair(std::string_view s) {
    const std::size_t colon = s.find(':');
    if (colon == std::string_view::npos) return false;
    std::size_t name = skip_json_blanks(s, 0);
    std::size_t name_end = colon;
    while (name_end > name && is_json_blank(s[name_end - 1])) --name_end;
    if (name_end == name) return false;
    for (std::size_t i = name; i < name_end; ++i) {
        const char c = s[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '.'))
            return false;
    }
    const std::size_t value = skip_json_blanks(s, colon + 1);
    std::size_t value_end = s.size();
    while (value_end > value && is_json_blank(s[value_end - 1])) --value_end;
    if (value == value_end) return false;
    for (std::size_t i = value; i < value_end; ++i)
        if (is_json_blank(s[i])) return false;
    return true;
}

// What the rules of record wrote in a changed string's text, each run by the byte of the text it
// stands before (`at`), as what they left of it shows it (`left`, and `left_from`, where each of
// its characters came from in the text: text_with_origins's map, in which the rest of a character
// written as an escape has none).
struct WrittenAt {
    std::size_t at = 0;
    std::string text;
};
std::vector<WrittenAt> written_in(std::string_view left,
                                  const std::vector<std::size_t>& left_from) {
    std::vector<WrittenAt> written;
    std::size_t after = 0;    // just after the last byte of the text that stands in `left`
    bool in_written = false;  // whether the byte before was written
    for (std::size_t k = 0; k < left.size(); ++k) {
        if (left_from[k] != kWrittenByte) {
            after = left_from[k] + 1;
            in_written = false;
            continue;
        }
        const bool continues = (static_cast<unsigned char>(left[k]) & 0xC0) == 0x80;
        if (continues && !in_written) {  // the rest of a character of the text
            ++after;
            continue;
        }
        if (!in_written) written.push_back(WrittenAt{after, {}});
        written.back().text += left[k];
        in_written = true;
    }
    return written;
}

// What the rules of record left of a string's text (`left`, `left_from`, as written_in reads them)
// with each run they wrote written as a JSON string's body writes it: where they cut a JSON text
// held in the string, what they wrote there stands in one of its strings, its quotes that string's
// text (as they stand where they cut no structure: recorded_in_strings); an escape of its text a
// run starts inside of goes with the run.
std::pair<std::string, std::vector<std::size_t>> written_as_in_string(
    std::string_view left, const std::vector<std::size_t>& left_from) {
    std::string out;
    std::vector<std::size_t> out_from;
    std::string run;
    const auto flush = [&] {
        if (run.empty()) return;
        // A match that starts inside an escape takes the escape with it.
        std::size_t head = out.size();
        while (head > 0 && out.size() - head < 4 && out_from[head - 1] != kWrittenByte &&
               out[head - 1] != '\\')
            --head;
        if (head > 0 && out_from[head - 1] != kWrittenByte && out[head - 1] == '\\') {
            const std::string_view rest = std::string_view(out).substr(head);
            bool unfinished = rest.empty() || rest[0] == 'u';
            for (std::size_t k = 1; k < rest.size(); ++k)
                unfinished = unfinished && std::isxdigit(static_cast<unsigned char>(rest[k])) != 0;
            std::size_t slashes = 1;
            while (head - slashes > 0 && out[head - slashes - 1] == '\\') ++slashes;
            if (unfinished && slashes % 2 == 1) {
                out.resize(head - 1);
                out_from.resize(head - 1);
            }
        }
        const std::string literal = json_string_literal(run);
        out.append(literal, 1, literal.size() - 2);
        out_from.resize(out.size(), kWrittenByte);
        run.clear();
    };
    bool in_written = false;  // whether the byte before was written
    for (std::size_t k = 0; k < left.size(); ++k) {
        const bool continues = (static_cast<unsigned char>(left[k]) & 0xC0) == 0x80;
        if (left_from[k] != kWrittenByte || (continues && !in_written)) {
            flush();
            out += left[k];
            out_from.push_back(left_from[k]);
            in_written = false;
            continue;
        }
        run += left[k];
        in_written = true;
    }
    flush();
    return {std::move(out), std::move(out_from)};
}

// What the rules of record did in a JSON text held in a string (`s`; `removed`, a byte of `s` each:
// kRemovedRaw on what they removed of it, kLostOverLeft on what the judging of the string takes
// away besides; `written`: what they wrote in it), told by the strings they changed as they are
// told of a JSON text of the whole text, what they wrote in a string standing in it as JSON writes
// it there; none when they removed some of its structure over the raw text (it is judged as a
// string then).
std::optional<RecordedInJson> recorded_in_strings(std::string_view s,
                                                  const std::vector<std::uint8_t>& removed,
                                                  const std::vector<WrittenAt>& written = {}) {
    RecordedInJson recorded;
    recorded.as_written = false;
    auto next_written = written.begin();
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '"') {
            if ((removed[i] & kRemovedRaw) != 0) return std::nullopt;
            continue;
        }
        const std::size_t end = json_string_end(s, i);
        if ((removed[i] & kRemovedRaw) != 0 || (removed[end - 1] & kRemovedRaw) != 0)
            return std::nullopt;
        RecordedInJson::Body body{i + 1, {}};
        bool any = false;
        // What they wrote outside the strings: none stands there while the structure stands.
        while (next_written != written.end() && next_written->at <= i) ++next_written;
        for (std::size_t k = i + 1; k < end; ++k) {
            for (; next_written != written.end() && next_written->at == k; ++next_written) {
                const std::string literal = json_string_literal(next_written->text);
                body.left.push_back(
                    RecordedInJson::Part{0, 0, literal.substr(1, literal.size() - 2), false});
                any = true;
            }
            if (k + 1 == end) break;  // the closing quote
            if ((removed[k] & kRemovedRaw) != 0) {
                any = true;
                continue;
            }
            const bool lost = (removed[k] & kLostOverLeft) != 0;
            any = any || lost;
            const std::size_t at = k - body.at;
            RecordedInJson::Part* last = body.left.empty() ? nullptr : &body.left.back();
            if (last != nullptr && last->from != last->to && last->to == at && last->lost == lost)
                ++last->to;
            else
                body.left.push_back(RecordedInJson::Part{at, at + 1, {}, lost});
        }
        if (any) recorded.bodies.push_back(std::move(body));
        i = end - 1;
    }
    return recorded;
}

// The text of a body given as its bytes (`raw`, as JSON reads a body) and where each of its
// characters came from (`from`, by its first byte; kWrittenByte: none), from where each byte of the
// body came from (`raw_from`).
std::pair<std::string, std::vector<std::size_t>> text_with_origins(
    std::string_view raw, const std::vector<std::size_t>& raw_from) {
    std::vector<std::size_t> raw_at;
    std::string text = json_body_text(raw, &raw_at);
    std::vector<std::size_t> from(text.size(), kWrittenByte);
    for (std::size_t k = 0; k < raw.size(); ++k)
        if (from[raw_at[k]] == kWrittenByte) from[raw_at[k]] = raw_from[k];
    return {std::move(text), std::move(from)};
}

// What the rules of record left of a changed string's raw body (`body`, `left`), read as JSON reads
// a body, and where each of its characters came from in the string's text (`text_at`:
// json_body_text's map of the body).
std::pair<std::string, std::vector<std::size_t>> left_of_body(
    std::string_view body, const std::vector<RecordedInJson::Part>& left,
    const std::vector<std::size_t>& text_at) {
    std::string raw;
    std::vector<std::size_t> raw_from;
    for (std::size_t n = 0; n < left.size(); ++n) {
        const RecordedInJson::Part& part = left[n];
        if (part.from == part.to) {
            raw += part.written;
            raw_from.resize(raw.size(), kWrittenByte);
            continue;
        }
        // A match that starts inside an escape takes the escape with it: a stretch that no other
        // continues ends at the last character it holds whole.
        std::size_t to = part.to;
        if (n + 1 == left.size() || left[n + 1].from != part.to)
            while (to > part.from && text_at[to] == text_at[to - 1]) --to;
        raw.append(body.substr(part.from, to - part.from));
        for (std::size_t k = part.from; k < to; ++k) raw_from.push_back(text_at[k]);
    }
    return text_with_origins(raw, raw_from);
}

// A string's text after the rules (`context`, behind its sentinel; `from`: where each byte came
// from in the string's text) without what `removed` marks: a run of it right after what the rules
// wrote goes with it, another becomes "<REDACTED>".
std::string without_removed(std::string_view context, const std::vector<std::size_t>& from,
                            const std::vector<std::uint8_t>& removed) {
    std::string out;
    out.reserve(context.size());
    bool after_written = false;  // what was last written: the rules' text, or a run lost
    for (std::size_t k = 1; k < context.size(); ++k) {
        if (from[k] != kWrittenByte && removed[from[k]] != 0) {
            if (!after_written) out += kRedacted;
            after_written = true;
            continue;
        }
        out += context[k];
        after_written = from[k] == kWrittenByte;
    }
    return out;
}

}  // namespace

bool is_json_document(std::string_view s) {
    const std::size_t at = skip_json_blanks(s, 0);
    if (at >= s.size() || (s[at] != '{' && s[at] != '[')) return false;
    return accepts_json(s);
}

std::optional<Span> json_in_line(std::string_view line) {
    std::size_t end = line.size();
    while (end > 0 && (line[end - 1] == ' ' || line[end - 1] == '\t' || line[end - 1] == '\r'))
        --end;
    if (end == 0 || (line[end - 1] != '}' && line[end - 1] != ']')) return std::nullopt;
    const char opening = line[end - 1] == '}' ? '{' : '[';
    std::size_t from = line.find(opening);
    for (int tried = 0; from < end && tried < kOpeningsTried; ++tried) {
        if (accepts_json(line.substr(from, end - from))) return Span{from, end};
        from = line.find(opening, from + 1);
    }
    return std::nullopt;
}

// A member named by a secret key: a scalar value as the rules for JSON members write it, when
// they do and what they write is a redacted member; otherwise (and for an object or array)
// the value becomes "<REDACTED>", the member's name and spacing as written.
std::string RedactionPipeline::secret_member(std::string_view member, std::size_t value_at) const {
    const std::string_view value = member.substr(value_at);
    if (already_redacted(value)) return std::string(member);
    if (value[0] != '{' && value[0] != '[') {
        std::string written(member);
        // The rules for JSON members that may match it from its start.
        each_screened(screen_->members, screen_->for_members.size(), written, [&](std::size_t n) {
            const RedactionRule& rule = rules_[screen_->for_members[n]];
            return rule.pattern->Match(written, 0, written.size(), re2::RE2::ANCHOR_START, nullptr,
                                       0) &&
                   re2::RE2::Replace(&written, *rule.pattern, rule.replacement);
        });
        if (written != member) {
            const auto v = member_value(written);
            if (v && already_redacted(*v)) return written;
        }
    }
    std::string out(member.substr(0, value_at));
    out += '"';
    out += kRedacted;
    out += '"';
    return out;
}

// The rules that judge JSON strings, each in turn over `context` (a string's text behind its
// sentinel), those the screen finds (all of them when it cannot tell); `from` as
// replace_after_sentinel keeps it.
void RedactionPipeline::string_rules(std::string& context, std::vector<std::size_t>* from,
                                     bool same_ends_kept) const {
    each_screened(screen_->strings, screen_->in_strings.size(), context, [&](std::size_t n) {
        return replace_after_sentinel(context, rules_[screen_->in_strings[n]], from,
                                      same_ends_kept);
    });
}

// Marks in `lost` where the characters of `text` came from (`from`, as text_with_origins gives
// it) that the judging of a string's text takes away: each string of a JSON text, member names
// included (to the depth JSON texts in strings are read), on its own, a secret member's value (a
// string's text); the rules over any other text, what a replacement writes again of its match's
// start and end being no loss.
void RedactionPipeline::mark_lost(std::string_view text, const std::vector<std::size_t>& from,
                                  int depth, std::vector<bool>& lost) const {
    if (depth < kMaxJsonInStrings && is_json_document(text)) {
        std::vector<bool> objects;  // the open collections, innermost last: whether an object
        bool expect_name = false;
        for (std::size_t i = 0; i < text.size(); ++i) {
            const char c = text[i];
            if (c == '{' || c == '[') {
                objects.push_back(c == '{');
                expect_name = c == '{';
                continue;
            }
            if (c == '}' || c == ']') {
                if (!objects.empty()) objects.pop_back();
                expect_name = false;
                continue;
            }
            if (c == ',') {
                expect_name = !objects.empty() && objects.back();
                continue;
            }
            if (c != '"') continue;
            const std::size_t end = json_string_end(text, i);
            const std::size_t body = i + 1;
            const std::vector<std::size_t> body_from(from.begin() + static_cast<long>(body),
                                                     from.begin() + static_cast<long>(end - 1));
            auto [inner, inner_from] =
                text_with_origins(text.substr(body, end - 1 - body), body_from);
            mark_lost(inner, inner_from, depth + 1, lost);
            if (expect_name && is_secret_key(inner)) {
                const std::size_t value = skip_json_blanks(text, skip_json_blanks(text, end) + 1);
                const std::size_t value_end =
                    value < text.size() ? json_value_end(text, value) : value;
                // A string's quotes stay where they stand.
                const bool quoted = value < value_end && text[value] == '"';
                for (std::size_t k = value + (quoted ? 1 : 0); k < value_end - (quoted ? 1 : 0);
                     ++k)
                    if (from[k] != kWrittenByte) lost[from[k]] = true;
                i = value_end - 1;
                expect_name = false;
                continue;
            }
            expect_name = false;
            i = end - 1;
        }
        return;
    }
    if (!may_match(screen_->strings, text)) return;
    std::string context = behind_sentinel(text);
    std::vector<std::size_t> after(context.size());
    after[0] = kWrittenByte;
    std::copy(from.begin(), from.end(), after.begin() + 1);
    string_rules(context, &after, true);
    // The stretch of the outer text this text came from, [first, last]: whether a byte from each
    // place of it stands after the rules is kept by the place's offset in the stretch, so that
    // judging this text costs what this text costs, not what the text holding it costs.
    std::size_t first = kWrittenByte;
    std::size_t last = 0;
    for (const std::size_t f : from) {
        if (f == kWrittenByte) continue;
        first = std::min(first, f);
        last = std::max(last, f);
    }
    if (first == kWrittenByte) return;
    std::vector<std::uint8_t> kept_by_offset(last - first + 1);
    for (const std::size_t f : after)
        if (f != kWrittenByte) kept_by_offset[f - first] = 1;
    for (const std::size_t f : from)
        if (f != kWrittenByte && kept_by_offset[f - first] == 0) lost[f] = true;
}

// A string the rules of record changed (its text `text`; `removed`: what they removed of it;
// `left`, `left_from`: what they left of it, read as JSON reads a string's body, and where each of
// its characters came from in `text`), redacted; none when nothing in it is. It is judged as any
// string is, over its text, and loses besides what they removed of it and what judging what they
// left of it takes away. A JSON text held in the string some of whose structure they removed is
// judged by what they left of it where that is JSON: as JSON, its strings losing what judging the
// strings of the whole text takes away (its structure and secret members are the JSON judge's).
std::optional<std::string> RedactionPipeline::changed_string(
    std::string_view text, std::vector<std::uint8_t> removed, std::string_view left,
    const std::vector<std::size_t>& left_from, int depth) const {
    std::vector<bool> lost(text.size());
    const bool json = depth < kMaxJsonInStrings && is_json_document(text);
    if (json && !recorded_in_strings(text, removed)) {
        std::vector<std::size_t> each(text.size());
        for (std::size_t k = 0; k < text.size(); ++k) each[k] = k;
        mark_lost(text, each, depth, lost);
        // What they left, as it stands; else with what they wrote standing in a string of it.
        std::pair<std::string, std::vector<std::size_t>> escaped;
        std::string_view json_left = left;
        const std::vector<std::size_t>* json_from = &left_from;
        bool as_json = is_json_document(left);
        if (!as_json) {
            escaped = written_as_in_string(left, left_from);
            json_left = escaped.first;
            json_from = &escaped.second;
            as_json = json_left != left && is_json_document(json_left);
        }
        if (as_json) {
            std::vector<std::uint8_t> marks(json_left.size());
            for (std::size_t k = 0; k < json_left.size(); ++k)
                if ((*json_from)[k] != kWrittenByte && lost[(*json_from)[k]])
                    marks[k] = kLostOverLeft;
            mark_whole_characters(json_left, marks);
            if (const auto inner = recorded_in_strings(json_left, marks))
                return json_text(json_left, depth + 1, &*inner);
        }
        // Judged as a string, it loses also what judging it as JSON takes away.
    }
    mark_lost(left, left_from, depth, lost);
    for (std::size_t k = 0; k < text.size(); ++k)
        if (lost[k]) removed[k] |= kLostOverLeft;
    mark_whole_characters(text, removed);
    // A JSON text the rules of record changed inside its strings only is judged as JSON, each
    // string they changed as any changed string is: over what they left of it, what they wrote in
    // it included.
    if (json) {
        if (const auto inner = recorded_in_strings(text, removed, written_in(left, left_from))) {
            std::string judged = json_text(text, depth + 1, &*inner);
            if (judged == text) return std::nullopt;
            return judged;
        }
    }
    return json_string(text, depth, &removed);
}

// The text of a member name or string value of a JSON text, redacted; none when nothing in it
// is. `removed`: what the rules of record removed from it (a mark a byte of the text), which it
// loses besides what it loses judged as any string is; such a string is judged as a string here
// (changed_string judges one holding a JSON text they left JSON).
std::optional<std::string> RedactionPipeline::json_string(
    std::string_view value, int depth, const std::vector<std::uint8_t>* removed) const {
    if (removed == nullptr && depth < kMaxJsonInStrings && is_json_document(value)) {
        std::string judged = json_text(value, depth + 1);
        if (judged == value) return std::nullopt;
        return judged;
    }
    const bool rules = may_match(screen_->strings, value);
    const bool assignments = value.find('=') != std::string_view::npos;
    const bool pair = is_one_pair(value);
    if (removed == nullptr && !rules && !assignments && !pair) return std::nullopt;
    std::string out(value);
    if (rules || removed != nullptr) {
        std::string context = behind_sentinel(value);
        if (removed != nullptr) {
            std::vector<std::size_t> from(context.size());
            from[0] = kWrittenByte;
            for (std::size_t k = 1; k < context.size(); ++k) from[k] = k - 1;
            if (rules) string_rules(context, &from, false);
            out = without_removed(context, from, *removed);
        } else {
            string_rules(context, nullptr, false);
            out.assign(context, 1);
        }
    }
    if (assignments) out = redact_secret_assignments(out);
    if (pair) out = redact_secret_pairs(out);
    if (out == value) return std::nullopt;
    return out;
}

// A valid JSON text, judged as JSON: what nothing matches stays byte for byte. `recorded`: what
// the rules of record removed inside it, over the raw text (a string they changed is judged as any
// string is, and loses besides what they removed of it).
std::string RedactionPipeline::json_text(std::string_view s, int depth,
                                         const RecordedInJson* recorded) const {
    static const RecordedInJson kNothing;
    const RecordedInJson& by_rules = recorded != nullptr ? *recorded : kNothing;
    std::size_t next_body = 0;
    // What the rules of record removed of the string opening at `at`, when they changed it.
    const auto body_by_rules = [&](std::size_t at) -> const RecordedInJson::Body* {
        const auto& bodies = by_rules.bodies;
        while (next_body < bodies.size() && bodies[next_body].at <= at) ++next_body;
        if (next_body < bodies.size() && bodies[next_body].at == at + 1) return &bodies[next_body];
        return nullptr;
    };
    Spliced out(s);
    // The open collections, innermost last; an object's names are read once one of them
    // changes, so that a changed name is told apart from the others.
    constexpr std::size_t kUnread = static_cast<std::size_t>(-1);
    struct Open {
        bool object = false;
        std::size_t at = 0;
        std::size_t names = kUnread;
    };
    std::vector<Open> open;
    std::vector<DistinctNames> names;
    std::optional<CollectionEnds> ends;
    // A changed name, numbered where it would repeat a name of its object.
    const auto distinct = [&](Open& object, const std::string& name) {
        if (object.names == kUnread) {
            if (!ends) ends.emplace(s);
            object.names = names.size();
            names.push_back(names_of_object(s, object.at, *ends));
        }
        return names[object.names].take(name);
    };
    bool expect_name = false;
    for (std::size_t i = 0; i < s.size();) {
        const char c = s[i];
        if (c == '{' || c == '[') {
            open.push_back(Open{c == '{', i, kUnread});
            expect_name = c == '{';
            ++i;
        } else if (c == '}' || c == ']') {
            if (!open.empty()) open.pop_back();
            expect_name = false;
            ++i;
        } else if (c == ',') {
            expect_name = !open.empty() && open.back().object;
            ++i;
        } else if (c == '"') {
            const std::size_t end = json_string_end(s, i);
            std::optional<std::string> judged;
            std::string text;
            if (const RecordedInJson::Body* body = body_by_rules(i);
                body != nullptr && by_rules.as_written &&
                s.substr(i + 1, end - i - 2).find('\\') == std::string::npos) {
                // A string the rules of record changed that holds no escape: its text is its raw
                // body, over which they ran as they run over a string's text, so what they left
                // of it is that text after them and is judged as the rest of the rules judge it.
                text = s.substr(i + 1, end - i - 2);
                std::string left;
                for (const RecordedInJson::Part& part : body->left)
                    left += part.from == part.to
                                ? std::string_view(part.written)
                                : std::string_view(text).substr(part.from, part.to - part.from);
                judged = json_string(left, depth);
                if (!judged && left != text) judged = std::move(left);
            } else if (body != nullptr) {
                // A string the rules of record changed.
                const std::string_view raw = s.substr(i + 1, end - i - 2);
                std::vector<std::size_t> text_at;
                text = json_body_text(raw, &text_at);
                const auto [left, from] = left_of_body(raw, body->left, text_at);
                judged = changed_string(text, removed_in_text(text, text_at, body->left), left,
                                        from, depth);
            } else {
                text = json_string_text(s.substr(i, end - i));
                judged = json_string(text, depth);
            }
            if (!expect_name) {
                if (judged) out.replace(i, end, json_string_literal(*judged));
                i = end;
                continue;
            }
            // A member's name: it passes the rules as a value does; a secret one's value goes.
            expect_name = false;
            const std::size_t colon = skip_json_blanks(s, end);
            const std::size_t value = skip_json_blanks(s, colon + 1);
            std::string name;
            if (judged) name = json_string_literal(distinct(open.back(), *judged));
            if (value < s.size() && is_secret_key(text)) {
                const std::size_t value_end = json_value_end(s, value);
                std::string member = judged ? name : std::string(s.substr(i, end - i));
                const std::size_t value_at = member.size() + (value - end);
                member.append(s.substr(end, value_end - end));
                std::string written = secret_member(member, value_at);
                if (written != s.substr(i, value_end - i)) out.replace(i, value_end, written);
                i = value_end;
            } else {
                if (judged) out.replace(i, end, name);
                i = value;
            }
        } else {
            ++i;
        }
    }
    auto written = std::move(out).finish();
    return written ? std::move(*written) : std::string(s);
}

}  // namespace rmm_diagnostic::redaction
