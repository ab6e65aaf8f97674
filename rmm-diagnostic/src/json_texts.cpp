// JSON texts, judged as JSON after the rules of record ran over the raw text (rules_of_record.cpp):
// a member named by a secret key loses its value; every member name and string value, as those
// rules left it, passes the rules (a string's start is no line's start) and the "NAME=VALUE" and
// URL forms, a changed name numbered apart from its object's others; what nothing matches stays
// byte for byte, so that a record stays JSON. The rules are
// rules.cpp's, the names free_text.cpp's; which texts are JSON texts, and what stands around them,
// the pipeline's (pipeline.cpp).
#include "json_texts.hpp"

#include <algorithm>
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

// The text of a member name or string value of a JSON text, redacted; none when nothing in it
// is.
std::optional<std::string> RedactionPipeline::json_string(std::string_view value, int depth) const {
    if (depth < kMaxJsonInStrings && is_json_document(value)) {
        std::string judged = json_text(value, depth + 1);
        if (judged == value) return std::nullopt;
        return judged;
    }
    const bool rules = may_match(screen_->strings, value);
    const bool assignments = value.find('=') != std::string_view::npos;
    const bool pair = is_one_pair(value);
    if (!rules && !assignments && !pair) return std::nullopt;
    std::string out(value);
    if (rules) {
        // The rules that may match the string behind its sentinel (all of them when the screen
        // cannot tell).
        std::string context = behind_sentinel(value);
        each_screened(screen_->strings, screen_->in_strings.size(), context, [&](std::size_t n) {
            return replace_after_sentinel(context, rules_[screen_->in_strings[n]]);
        });
        out.assign(context, 1);
    }
    if (assignments) out = redact_secret_assignments(out);
    if (pair) out = redact_secret_pairs(out);
    if (out == value) return std::nullopt;
    return out;
}

// A valid JSON text, judged as JSON: what nothing matches stays byte for byte. `recorded`: what
// the rules of record did inside it, over the raw text (the bodies they changed are judged as they
// left them, read as JSON).
std::string RedactionPipeline::json_text(std::string_view s, int depth,
                                         const RecordedInJson* recorded) const {
    static const RecordedInJson kNothing;
    const RecordedInJson& by_rules = recorded != nullptr ? *recorded : kNothing;
    std::size_t next_body = 0;
    // The body of the string opening at `at` as the rules of record left it, when they changed it.
    const auto body_by_rules = [&](std::size_t at) -> const std::string* {
        const auto& bodies = by_rules.bodies;
        while (next_body < bodies.size() && bodies[next_body].first <= at) ++next_body;
        if (next_body < bodies.size() && bodies[next_body].first == at + 1)
            return &bodies[next_body].second;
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
            const std::string text = json_string_text(s.substr(i, end - i));
            std::optional<std::string> judged;
            if (const std::string* body = body_by_rules(i)) {
                std::string left = json_body_text(*body);
                judged = json_string(left, depth);
                if (!judged && left != text) judged = std::move(left);
            } else {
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
