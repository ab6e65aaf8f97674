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
#include <numeric>
#include <span>
#include <string>
#include <unordered_map>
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
    return json_body_text(literal.substr(1, literal.size() - 2));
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

// A JSON string literal that is the whole of a string's text (blanks around it aside), where it
// stands and the text it holds.
struct HeldLiteral {
    Span at;
    std::string held;
};

// Where `value` is one JSON string literal (blanks around it aside) whose text is a JSON text, or
// again such a literal, within the depth JSON texts in strings are read (each literal a level).
std::optional<HeldLiteral> literal_holding_json(std::string_view value, int depth) {
    const std::size_t at = skip_json_blanks(value, 0);
    if (depth + 1 >= kMaxJsonInStrings || at >= value.size() || value[at] != '"')
        return std::nullopt;
    const std::size_t end = json_string_end(value, at);
    if (skip_json_blanks(value, end) != value.size() || !accepts_json(value.substr(at, end - at)))
        return std::nullopt;
    std::string held = json_string_text(value.substr(at, end - at));
    if (!is_json_document(held) && !literal_holding_json(held, depth + 1)) return std::nullopt;
    return HeldLiteral{Span{at, end}, std::move(held)};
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

// Where each byte of a text of `size` bytes came from in that text: its own place.
std::vector<std::size_t> identity_map(std::size_t size) {
    std::vector<std::size_t> text_to_text(size);
    std::iota(text_to_text.begin(), text_to_text.end(), std::size_t{0});
    return text_to_text;
}

// Where each byte of a text behind its sentinel (`size` bytes, the sentinel's included) came from
// in the text: the sentinel from nowhere (kWrittenByte), every other byte from its own place.
std::vector<std::size_t> behind_sentinel_to_text(std::size_t size) {
    std::vector<std::size_t> context_to_text(size);
    context_to_text[0] = kWrittenByte;
    std::iota(context_to_text.begin() + 1, context_to_text.end(), std::size_t{0});
    return context_to_text;
}

// What the rules of record left of a changed string's text (`left`, and `left_to_text`: where each
// of its characters came from in the text, text_with_origins's map, in which the rest of a
// character written as an escape has none), byte by byte in order: `kept(k)` for a byte of the
// text, `written(k, first)` for one they wrote (`first`: the first of its run).
template <class Kept, class Written>
void each_byte_left(std::string_view left, const std::vector<std::size_t>& left_to_text, Kept kept,
                    Written written) {
    bool in_written = false;  // whether the byte before was written
    for (std::size_t k = 0; k < left.size(); ++k) {
        const bool continues = (static_cast<unsigned char>(left[k]) & 0xC0) == 0x80;
        if (left_to_text[k] != kWrittenByte || (continues && !in_written)) {
            kept(k);
            in_written = false;
            continue;
        }
        written(k, !in_written);
        in_written = true;
    }
}

// What the rules of record wrote in a changed string's text, each run by the byte of the text it
// stands before (`at`), as what they left of it shows it (each_byte_left's `left`, `left_to_text`).
struct WrittenAt {
    std::size_t at = 0;
    std::string text;
};
std::vector<WrittenAt> written_in(std::string_view left,
                                  const std::vector<std::size_t>& left_to_text) {
    std::vector<WrittenAt> written;
    std::size_t after = 0;  // just after the last byte of the text that stands in `left`
    each_byte_left(
        left, left_to_text,
        [&](std::size_t k) {
            // The rest of a character of the text has no place of its own.
            after = left_to_text[k] != kWrittenByte ? left_to_text[k] + 1 : after + 1;
        },
        [&](std::size_t k, bool first) {
            if (first) written.push_back(WrittenAt{after, {}});
            written.back().text += left[k];
        });
    return written;
}

// What the rules of record left of a string's text (each_byte_left's `left`, `left_to_text`) with
// each run they wrote written as a JSON string's body writes it, and where each of its characters
// came from in the text: where they cut a JSON text held in the string, what they wrote there
// stands in one of its strings, its quotes that string's text (as they stand where they cut no
// structure: recorded_in_strings); an escape of its text a run starts inside of goes with the run.
std::pair<std::string, std::vector<std::size_t>> written_as_in_string(
    std::string_view left, const std::vector<std::size_t>& left_to_text) {
    std::string out;
    std::vector<std::size_t> out_to_text;
    std::string run;
    const auto flush = [&] {
        if (run.empty()) return;
        // A match that starts inside an escape takes the escape with it.
        std::size_t head = out.size();
        while (head > 0 && out.size() - head < 4 && out_to_text[head - 1] != kWrittenByte &&
               out[head - 1] != '\\')
            --head;
        if (head > 0 && out_to_text[head - 1] != kWrittenByte && out[head - 1] == '\\') {
            const std::string_view rest = std::string_view(out).substr(head);
            bool unfinished = rest.empty() || rest[0] == 'u';
            for (std::size_t k = 1; k < rest.size(); ++k)
                unfinished = unfinished && std::isxdigit(static_cast<unsigned char>(rest[k])) != 0;
            std::size_t slashes = 1;
            while (head - slashes > 0 && out[head - slashes - 1] == '\\') ++slashes;
            if (unfinished && slashes % 2 == 1) {
                out.resize(head - 1);
                out_to_text.resize(head - 1);
            }
        }
        const std::string literal = json_string_literal(run);
        out.append(literal, 1, literal.size() - 2);
        out_to_text.resize(out.size(), kWrittenByte);
        run.clear();
    };
    each_byte_left(
        left, left_to_text,
        [&](std::size_t k) {
            flush();
            out += left[k];
            out_to_text.push_back(left_to_text[k]);
        },
        [&](std::size_t k, bool) { run += left[k]; });
    flush();
    return {std::move(out), std::move(out_to_text)};
}

// Whether the rules of record removed some of the structure of a JSON text held in a string
// (`s`, `removed` as recorded_in_strings reads them): a byte outside its strings, or a quote.
bool structure_removed(std::string_view s, const std::vector<std::uint8_t>& removed) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '"') {
            if ((removed[i] & kRemovedRaw) != 0) return true;
            continue;
        }
        const std::size_t end = json_string_end(s, i);
        if ((removed[i] & kRemovedRaw) != 0 || (removed[end - 1] & kRemovedRaw) != 0) return true;
        i = end - 1;
    }
    return false;
}

// What the rules of record did in a JSON text held in a string (`s`; `removed`, a byte of `s` each:
// kRemovedRaw on what they removed of it, kLostOverLeft on what the judging of the string takes
// away besides; `written`: what they wrote in it), told by the strings they changed as they are
// told of a JSON text of the whole text, what they wrote in a string standing in it as JSON writes
// it there. Only for a text whose structure they left whole (structure_removed: a text whose
// structure they removed is judged from what they left of it, cut_json, or as a string).
RecordedInJson recorded_in_strings(std::string_view s, const std::vector<std::uint8_t>& removed,
                                   const std::vector<WrittenAt>& written = {}) {
    RecordedInJson recorded;
    recorded.as_written = false;
    auto next_written = written.begin();
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '"') continue;
        const std::size_t end = json_string_end(s, i);
        // What they wrote outside the strings: none stands there while the structure stands.
        while (next_written != written.end() && next_written->at <= i) ++next_written;
        // A string they did not change is not told.
        if ((next_written == written.end() || next_written->at >= end) &&
            std::all_of(removed.begin() + static_cast<long>(i + 1),
                        removed.begin() + static_cast<long>(end - 1),
                        [](std::uint8_t m) { return (m & (kRemovedRaw | kLostOverLeft)) == 0; })) {
            i = end - 1;
            continue;
        }
        RecordedInJson::Body body{i + 1, {}};
        bool any = false;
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
// characters came from (`text_to_origin`, by its first byte; kWrittenByte: none), from where each
// byte of the body came from (`raw_to_origin`). With `raw_to_text_out`: json_body_text's map of the
// body, where it has an escape (empty otherwise).
std::pair<std::string, std::vector<std::size_t>> text_with_origins(
    std::string_view raw, std::vector<std::size_t> raw_to_origin,
    std::vector<std::size_t>* raw_to_text_out = nullptr) {
    // A body without escapes is its text, byte for byte.
    if (raw.find('\\') == std::string_view::npos)
        return {std::string(raw), std::move(raw_to_origin)};
    std::vector<std::size_t> own;
    std::vector<std::size_t>& raw_to_text = raw_to_text_out != nullptr ? *raw_to_text_out : own;
    std::string text = json_body_text(raw, &raw_to_text);
    std::vector<std::size_t> text_to_origin(text.size(), kWrittenByte);
    for (std::size_t k = 0; k < raw.size(); ++k)
        if (text_to_origin[raw_to_text[k]] == kWrittenByte)
            text_to_origin[raw_to_text[k]] = raw_to_origin[k];
    return {std::move(text), std::move(text_to_origin)};
}

// What the rules of record left of a changed string's raw body (`body`, `left`), read as JSON reads
// a body, and where each of its characters came from in the string's text (from
// `body_to_text`, json_body_text's map of the body).
std::pair<std::string, std::vector<std::size_t>> left_of_body(
    std::string_view body, const std::vector<RecordedInJson::Part>& left,
    const std::vector<std::size_t>& body_to_text) {
    std::string raw;
    std::vector<std::size_t> raw_to_text;
    for (std::size_t n = 0; n < left.size(); ++n) {
        const RecordedInJson::Part& part = left[n];
        if (part.from == part.to) {
            raw += part.written;
            raw_to_text.resize(raw.size(), kWrittenByte);
            continue;
        }
        // A match that starts inside an escape takes the escape with it: a stretch that no other
        // continues ends at the last character it holds whole.
        std::size_t to = part.to;
        if (n + 1 == left.size() || left[n + 1].from != part.to)
            while (to > part.from && body_to_text[to] == body_to_text[to - 1]) --to;
        raw.append(body.substr(part.from, to - part.from));
        raw_to_text.insert(raw_to_text.end(), body_to_text.begin() + static_cast<long>(part.from),
                           body_to_text.begin() + static_cast<long>(to));
    }
    return text_with_origins(raw, std::move(raw_to_text));
}

// A string's text after the rules (`context`, behind its sentinel; `context_to_text`: where each
// byte came from in the string's text) without what `removed` marks: a run of it right after what
// the rules wrote goes with it, another becomes "<REDACTED>".
std::string without_removed(std::string_view context,
                            const std::vector<std::size_t>& context_to_text,
                            const std::vector<std::uint8_t>& removed) {
    std::string out;
    out.reserve(context.size());
    bool after_written = false;  // what was last written: the rules' text, or a run lost
    for (std::size_t k = 1; k < context.size(); ++k) {
        const std::size_t at = context_to_text[k];
        if (at != kWrittenByte && removed[at] != 0) {
            if (!after_written) out += kRedacted;
            after_written = true;
            continue;
        }
        out += context[k];
        after_written = at == kWrittenByte;
    }
    return out;
}

// A string's text after the rules (`judged`) with the "NAME=VALUE" pairs and a "name: value" pair
// alone redacted, where `value` (its text before them) has such a form; none when nothing in it is
// redacted.
std::optional<std::string> with_forms(std::string_view value, std::string judged, bool assignments,
                                      bool pair) {
    if (assignments) judged = redact_secret_assignments(judged);
    if (pair) judged = redact_secret_pairs(judged);
    if (judged == value) return std::nullopt;
    return judged;
}

// The object whose member a string of a JSON text names, by where it opens: kNoObject for a
// string that names none (a value).
constexpr std::size_t kNoObject = static_cast<std::size_t>(-1);

// Each string of a valid JSON text `s`, in order, as `visit(at, end, object)` (`at` its opening
// quote, `end` just after its closing one, `object` where the object whose member it names opens,
// or kNoObject), which says where the walk goes on: `end`, or past the value of a member it took.
template <class Visit>
void each_json_string(std::string_view s, Visit visit) {
    std::vector<std::size_t> open;  // where the open collections open, innermost last
    bool expect_name = false;
    for (std::size_t i = 0; i < s.size();) {
        const char c = s[i];
        if (c == '{' || c == '[') {
            open.push_back(i);
            expect_name = c == '{';
            ++i;
        } else if (c == '}' || c == ']') {
            if (!open.empty()) open.pop_back();
            expect_name = false;
            ++i;
        } else if (c == ',') {
            expect_name = !open.empty() && s[open.back()] == '{';
            ++i;
        } else if (c == '"') {
            const std::size_t end = json_string_end(s, i);
            const std::size_t object = expect_name ? open.back() : kNoObject;
            expect_name = false;
            i = visit(i, end, object);
        } else {
            ++i;
        }
    }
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
// sentinel), those the screen finds (all of them when it cannot tell); `context_to_origin` as
// replace_after_sentinel keeps it.
void RedactionPipeline::string_rules(std::string& context,
                                     std::vector<std::size_t>* context_to_origin,
                                     bool same_ends_kept) const {
    each_screened(screen_->strings, screen_->in_strings.size(), context, [&](std::size_t n) {
        return replace_after_sentinel(context, rules_[screen_->in_strings[n]], context_to_origin,
                                      same_ends_kept);
    });
}

// What the string rules keep of a string's text, by the text: a byte of the text each, 1 where a
// byte from there stands after them. A changed string holding a JSON text has the strings of what
// the rules of record left of it judged for what they lose, and again each one as a changed
// string; the rules run once a text.
struct RedactionPipeline::KeptByRules {
    std::unordered_map<std::string, std::vector<std::uint8_t>> by_text;
};

// Marks kLostOverLeft in `lost` (a byte of a changed string's text each) where the characters of
// `text` came from in that string (`text_to_changed`, as text_with_origins gives it) that the
// judging of a string's text takes away: each string of a JSON text, member names included (to the
// depth JSON texts in strings are read), on its own, a secret member's value (a string's text);
// the rules over any other text, what a replacement writes again of its match's start and end
// being no loss. `json`: whether `text` is read as JSON here; `known`, where given, holds what the
// rules keep of each text they ran over.
void RedactionPipeline::mark_lost(std::string_view text,
                                  std::span<const std::size_t> text_to_changed, int depth,
                                  bool json, std::vector<std::uint8_t>& lost,
                                  KeptByRules* known) const {
    if (json) {
        each_json_string(text, [&](std::size_t at, std::size_t end, std::size_t object) {
            const std::string_view raw = text.substr(at + 1, end - at - 2);
            const auto raw_to_changed = text_to_changed.subspan(at + 1, raw.size());
            // A body without escapes is its text: judged where it stands.
            std::pair<std::string, std::vector<std::size_t>> decoded;
            std::vector<std::size_t> raw_to_inner;
            std::string_view inner = raw;
            std::span<const std::size_t> inner_to_changed = raw_to_changed;
            if (raw.find('\\') != std::string_view::npos) {
                decoded = text_with_origins(raw, {raw_to_changed.begin(), raw_to_changed.end()},
                                            &raw_to_inner);
                inner = decoded.first;
                inner_to_changed = decoded.second;
            }
            mark_lost(inner, inner_to_changed, depth + 1,
                      depth + 1 < kMaxJsonInStrings &&
                          (is_json_document(inner) || literal_holding_json(inner, depth + 1)),
                      lost, known);
            // A character taken goes with every byte that stands for it: marked where its first
            // byte came from, it is marked on the rest of its escape too. Done at each level, an
            // escape written with escapes in the string holding it goes whole as well.
            for (std::size_t k = 0; k < raw.size() && !raw_to_inner.empty(); ++k) {
                const std::size_t first = inner_to_changed[raw_to_inner[k]];
                if (first != kWrittenByte && raw_to_changed[k] != kWrittenByte && lost[first] != 0)
                    lost[raw_to_changed[k]] = kLostOverLeft;
            }
            if (object == kNoObject) return end;
            const auto value = secret_value(text, end, inner);
            if (!value) return end;
            // A string's quotes stay where they stand.
            const std::size_t quotes = text[value->from] == '"' ? 1 : 0;
            for (std::size_t k = value->from + quotes; k < value->to - quotes; ++k)
                if (text_to_changed[k] != kWrittenByte) lost[text_to_changed[k]] = kLostOverLeft;
            return value->to;
        });
        return;
    }
    if (!may_match(screen_->strings, text)) return;
    // Which bytes of the text stand after the rules (a byte each, 1: kept); taken from `known`
    // where they ran over the same text already.
    const auto run_rules = [&] {
        std::string context = behind_sentinel(text);
        std::vector<std::size_t> context_to_text = behind_sentinel_to_text(context.size());
        string_rules(context, &context_to_text, true);
        std::vector<std::uint8_t> kept_at(text.size());
        for (const std::size_t k : context_to_text)
            if (k != kWrittenByte) kept_at[k] = 1;
        return kept_at;
    };
    std::vector<std::uint8_t> own;
    const std::vector<std::uint8_t>* kept_at = &own;
    if (known == nullptr) {
        own = run_rules();
    } else {
        const auto [found, fresh] = known->by_text.try_emplace(std::string(text));
        if (fresh) found->second = run_rules();
        kept_at = &found->second;
    }
    // The stretch of the changed string this text came from, [first, last]: whether a byte from
    // each place of it stands after the rules is kept by the place's offset in the stretch, so that
    // judging this text costs what this text costs, not what the text holding it costs.
    std::size_t first = kWrittenByte;
    std::size_t last = 0;
    for (const std::size_t at : text_to_changed) {
        if (at == kWrittenByte) continue;
        first = std::min(first, at);
        last = std::max(last, at);
    }
    if (first == kWrittenByte) return;
    std::vector<std::uint8_t> kept_by_offset(last - first + 1);
    for (std::size_t k = 0; k < text.size(); ++k)
        if ((*kept_at)[k] != 0 && text_to_changed[k] != kWrittenByte)
            kept_by_offset[text_to_changed[k] - first] = 1;
    for (const std::size_t at : text_to_changed)
        if (at != kWrittenByte && kept_by_offset[at - first] == 0) lost[at] = kLostOverLeft;
}

// A string the rules of record changed (its text `text`; `removed`: what they removed of it, a mark
// a byte; `left`, `left_to_text`: what they left of it, read as JSON reads a string's body, and
// where each of its characters came from in `text`), redacted; none when nothing in it is. It is
// judged as any string is, over its text, and loses besides what they removed of it and what
// judging what they left of it takes away. A JSON text it holds is judged as JSON where they left
// its structure whole, or where what they left of it is JSON (cut_json).
std::optional<std::string> RedactionPipeline::changed_string(
    std::string_view text, std::vector<std::uint8_t> removed, std::string_view left,
    const std::vector<std::size_t>& left_to_text, int depth, KeptByRules* known) const {
    // `known`: what the string rules keep of the texts they ran over, from the judging of the
    // changed string holding this one; `memo`, that or this one's own: the strings of what the
    // rules of record left of a JSON text held in this one are judged for what they lose, then
    // each again as a changed string, over the same text. (This one's leftover, judged once when it
    // is no JSON, is not kept.)
    KeptByRules own;
    KeptByRules* const memo = known != nullptr ? known : &own;
    std::vector<std::uint8_t> lost(text.size());
    const bool json = depth < kMaxJsonInStrings && is_json_document(text);
    const bool left_json = depth < kMaxJsonInStrings && is_json_document(left);
    const bool cut = json && structure_removed(text, removed);
    if (cut) {
        if (auto judged = cut_json(text, left, left_to_text, left_json, depth, lost, known, memo))
            return judged;
        // Judged as a string, it loses also what judging it as JSON takes away.
    }
    // A string literal holding a JSON text (a record encoded twice), a JSON text of one string,
    // loses what judging the text it holds takes away.
    if (!json && literal_holding_json(text, depth))
        mark_lost(text, identity_map(text.size()), depth, true, lost, known);
    mark_lost(left, left_to_text, depth, left_json, lost, left_json ? memo : known);
    for (std::size_t k = 0; k < text.size(); ++k) removed[k] |= lost[k];
    mark_whole_characters(text, removed);
    // A JSON text the rules of record changed inside its strings only is judged as JSON, each
    // string they changed as any changed string is: over what they left of it, what they wrote in
    // it included.
    if (json && !cut) {
        const RecordedInJson inner =
            recorded_in_strings(text, removed, written_in(left, left_to_text));
        std::string judged = json_text(text, depth + 1, &inner, memo);
        if (judged == text) return std::nullopt;
        return judged;
    }
    return string_losing(text, removed);
}

// A JSON text held in a changed string some of whose structure the rules of record removed
// (`text`, `left`, `left_to_text`, `known`, `memo` as changed_string has them; `left_json`:
// whether `left` is JSON as it stands), judged by what they left of it, where that is JSON as it
// stands or with what they wrote standing in a string of it: as JSON, its strings losing what
// judging the strings of the whole text takes away (marked in `lost`; its structure and secret
// members are the JSON judge's). None where what they left is no JSON.
std::optional<std::string> RedactionPipeline::cut_json(std::string_view text, std::string_view left,
                                                       const std::vector<std::size_t>& left_to_text,
                                                       bool left_json, int depth,
                                                       std::vector<std::uint8_t>& lost,
                                                       KeptByRules* known,
                                                       KeptByRules* memo) const {
    mark_lost(text, identity_map(text.size()), depth, true, lost, known);
    std::pair<std::string, std::vector<std::size_t>> escaped;
    std::string_view json_left = left;
    const std::vector<std::size_t>* json_left_to_text = &left_to_text;
    if (!left_json) {
        escaped = written_as_in_string(left, left_to_text);
        if (escaped.first == left || !is_json_document(escaped.first)) return std::nullopt;
        json_left = escaped.first;
        json_left_to_text = &escaped.second;
    }
    std::vector<std::uint8_t> marks(json_left.size());
    for (std::size_t k = 0; k < json_left.size(); ++k)
        if ((*json_left_to_text)[k] != kWrittenByte) marks[k] = lost[(*json_left_to_text)[k]];
    mark_whole_characters(json_left, marks);
    const RecordedInJson inner = recorded_in_strings(json_left, marks);
    return json_text(json_left, depth + 1, &inner, memo);
}

// The text of a member name or string value of a JSON text that the rules of record did not
// change, redacted; none when nothing in it is: a JSON text it holds judged as JSON, any other text
// as any string is.
std::optional<std::string> RedactionPipeline::json_string(std::string_view value, int depth) const {
    if (depth < kMaxJsonInStrings && is_json_document(value)) {
        std::string judged = json_text(value, depth + 1);
        if (judged == value) return std::nullopt;
        return judged;
    }
    if (const auto literal = literal_holding_json(value, depth)) {
        // A record encoded twice: the string literal's text judged as the string it holds.
        const auto judged = json_string(literal->held, depth + 1);
        if (!judged) return std::nullopt;
        std::string out(value.substr(0, literal->at.from));
        out += json_string_literal(*judged);
        out += value.substr(literal->at.to);
        return out;
    }
    const bool rules = may_match(screen_->strings, value);
    const bool assignments = value.find('=') != std::string_view::npos;
    const bool pair = is_one_pair(value);
    if (!rules && !assignments && !pair) return std::nullopt;
    std::string out(value);
    if (rules) {
        std::string context = behind_sentinel(value);
        string_rules(context, nullptr, false);
        out.assign(context, 1);
    }
    return with_forms(value, std::move(out), assignments, pair);
}

// The text of a string of a JSON text that the rules of record changed, judged as a string (a JSON
// text it holds included: changed_string judges one they left JSON), redacted; none when nothing
// in it is. It loses besides what `removed` marks (a mark a byte of `value`).
std::optional<std::string> RedactionPipeline::string_losing(
    std::string_view value, const std::vector<std::uint8_t>& removed) const {
    const bool rules = may_match(screen_->strings, value);
    std::string context = behind_sentinel(value);
    std::vector<std::size_t> context_to_value = behind_sentinel_to_text(context.size());
    if (rules) string_rules(context, &context_to_value, false);
    return with_forms(value, without_removed(context, context_to_value, removed),
                      value.find('=') != std::string_view::npos, is_one_pair(value));
}

// The string of a JSON text whose body is `raw` (between its quotes), redacted, and its text
// (`text`); none when nothing in it is. `changed`: the number of what the rules of record left of
// it in `recorded`'s bodies, when they changed it; kUnchanged otherwise.
std::optional<std::string> RedactionPipeline::judged_string(std::string_view raw,
                                                            const RecordedInJson& recorded,
                                                            std::size_t changed, int depth,
                                                            std::string& text,
                                                            KeptByRules* known) const {
    if (changed == kUnchanged) {
        text = json_body_text(raw);
        return json_string(text, depth);
    }
    const RecordedInJson::Body& body = recorded.bodies[changed];
    if (recorded.as_written && raw.find('\\') == std::string_view::npos) {
        // A string the rules of record changed that holds no escape: its text is its raw body,
        // over which they ran as they run over a string's text, so what they left of it is that
        // text after them and is judged as the rest of the rules judge it.
        text = raw;
        std::string left;
        for (const RecordedInJson::Part& part : body.left)
            left += part.from == part.to
                        ? std::string_view(part.written)
                        : std::string_view(text).substr(part.from, part.to - part.from);
        auto judged = json_string(left, depth);
        if (!judged && left != text) judged = std::move(left);
        return judged;
    }
    std::vector<std::size_t> body_to_text;
    text = json_body_text(raw, &body_to_text);
    const auto [left, left_to_text] = left_of_body(raw, body.left, body_to_text);
    return changed_string(text, removed_in_text(text, body_to_text, body.left), left, left_to_text,
                          depth, known);
}

// A valid JSON text, judged as JSON: what nothing matches stays byte for byte. `recorded`: what
// the rules of record removed inside it, over the raw text (a string they changed is judged as any
// string is, and loses besides what they removed of it).
std::string RedactionPipeline::json_text(std::string_view s, int depth,
                                         const RecordedInJson* recorded, KeptByRules* known) const {
    static const RecordedInJson kNothing;
    const RecordedInJson& by_rules = recorded != nullptr ? *recorded : kNothing;
    std::size_t next_body = 0;
    // The number of what the rules of record left of the string opening at `at`, when they
    // changed it.
    const auto body_by_rules = [&](std::size_t at) {
        const auto& bodies = by_rules.bodies;
        while (next_body < bodies.size() && bodies[next_body].at <= at) ++next_body;
        if (next_body < bodies.size() && bodies[next_body].at == at + 1) return next_body;
        return kUnchanged;
    };
    Spliced out(s);
    // An object's names (by where it opens), read once one of them changes, so that a changed name
    // is told apart from the others.
    std::unordered_map<std::size_t, DistinctNames> names;
    std::optional<CollectionEnds> ends;
    const auto distinct = [&](std::size_t object, const std::string& name) {
        auto found = names.find(object);
        if (found == names.end()) {
            if (!ends) ends.emplace(s);
            found = names.emplace(object, names_of_object(s, object, *ends)).first;
        }
        return found->second.take(name);
    };
    each_json_string(s, [&](std::size_t at, std::size_t end, std::size_t object) {
        std::string text;
        const std::optional<std::string> judged = judged_string(
            s.substr(at + 1, end - at - 2), by_rules, body_by_rules(at), depth, text, known);
        if (object == kNoObject) {
            if (judged) out.replace(at, end, json_string_literal(*judged));
            return end;
        }
        // A member's name: it passes the rules as a value does; a secret one's value goes.
        std::string name;
        if (judged) name = json_string_literal(distinct(object, *judged));
        const auto value = secret_value(s, end, text);
        if (!value) {
            if (judged) out.replace(at, end, name);
            return end;
        }
        std::string member = judged ? name : std::string(s.substr(at, end - at));
        const std::size_t value_at = member.size() + (value->from - end);
        member.append(s.substr(end, value->to - end));
        std::string written = secret_member(member, value_at);
        if (written != s.substr(at, value->to - at)) out.replace(at, value->to, written);
        return value->to;
    });
    auto written = std::move(out).finish();
    return written ? std::move(*written) : std::string(s);
}

}  // namespace rmm_diagnostic::redaction
