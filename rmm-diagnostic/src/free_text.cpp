// The names in free text: every "NAME=VALUE" and "name: value" whose name the key set
// (secret_keys.cpp) calls secret, its value replaced; where each value ends. The rules that run
// before them, and which texts are free text, are the pipeline's (rules.cpp, pipeline.cpp).
#include "rmm_diagnostic/free_text.hpp"

#include <array>
#include <optional>

#include "quoted.hpp"
#include "rmm_diagnostic/secret_keys.hpp"
#include "spliced.hpp"

namespace rmm_diagnostic::redaction {

namespace {

std::string percent_decoded(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%') {
            if (auto v = hex_at(s, i + 1, 2)) {
                out += static_cast<char>(*v);
                i += 2;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

constexpr auto kNameChars = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c)
        table[static_cast<std::size_t>(c)] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                             (c >= '0' && c <= '9') || c == '_' || c == '-' ||
                                             c == '.' || c == '%' || c == '[' || c == ']';
    return table;
}();

bool is_name_char(char c) {
    return kNameChars[static_cast<unsigned char>(c)];
}

// White space that a name may follow and a value ends at besides blanks and line ends: a vertical
// tab, a form feed.
bool is_other_space(char c) {
    return c == '\v' || c == '\f';
}

bool is_name_boundary(char c) {
    return c == '?' || c == '&' || is_blank(c) || c == '\n' || c == '\r' || is_other_space(c) ||
           c == '"' || c == '\'' || c == ':' || c == ';' || c == ',' || c == '(' || c == '[' ||
           c == '{';
}

// A byte of a character written in several bytes.
bool is_wide(char c) {
    return static_cast<unsigned char>(c) >= 0x80;
}

// The width of a character of Unicode's white space written in several bytes at `at` (U+0085,
// U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000); 0 for any other. A
// name may follow any white space, and a value ends at any.
std::size_t wide_space_at(std::string_view s, std::size_t at) {
    // Each of them begins with one of these bytes.
    const auto lead = static_cast<unsigned char>(s[at]);
    if (lead != 0xC2 && (lead < 0xE1 || lead > 0xE3)) return 0;
    const auto byte = [&](std::size_t i) {
        return at + i < s.size() ? static_cast<unsigned char>(s[at + i]) : 0u;
    };
    const unsigned char a = lead;
    const unsigned char b = byte(1);
    if (a == 0xC2) return b == 0x85 || b == 0xA0 ? 2 : 0;
    const unsigned char c = byte(2);
    const bool three = (a == 0xE1 && b == 0x9A && c == 0x80) ||
                       (a == 0xE2 && b == 0x80 &&
                        ((c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF)) ||
                       (a == 0xE2 && b == 0x81 && c == 0x9F) ||
                       (a == 0xE3 && b == 0x80 && c == 0x80);
    return three ? 3 : 0;
}

// Whether the text before `at` ends in such a character (its callers have seen that its last
// byte is one of a character written in several bytes).
bool after_wide_space(std::string_view s, std::size_t at) {
    // Most such bytes belong to other characters: their leads are looked at first.
    const auto lead = [&](std::size_t back) { return static_cast<unsigned char>(s[at - back]); };
    return (at >= 2 && lead(2) == 0xC2 && wide_space_at(s, at - 2) == 2) ||
           (at >= 3 && lead(3) >= 0xE1 && lead(3) <= 0xE3 && wide_space_at(s, at - 3) == 3);
}

// A name of an assignment or pair, its "%" escapes decoded.
bool is_secret_name(std::string_view name) {
    if (name.find('%') == std::string_view::npos) return is_secret_key(name);
    return is_secret_key(percent_decoded(name));
}

// Where a JSON text's stand-in (beginning with `opening`) stands first on a later line, when the
// value of a label ends its line there (blank lines between): that JSON text is the label's
// value, as a rule's label followed by white space takes it.
std::optional<std::size_t> json_on_a_later_line(std::string_view text, std::size_t at,
                                                std::string_view opening) {
    if (opening.empty()) return std::nullopt;
    std::size_t i = at;
    while (i < text.size() && is_blank(text[i])) ++i;
    if (i >= text.size() || (text[i] != '\n' && text[i] != '\r')) return std::nullopt;
    while (i < text.size() && (is_blank(text[i]) || text[i] == '\n' || text[i] == '\r')) ++i;
    if (text.compare(i, opening.size(), opening) != 0) return std::nullopt;
    return i;
}

// A label's value [v, value_end) that is empty because the label ends its line becomes the JSON
// text beginning the next non-blank line, when one does; whether it did.
bool value_on_a_later_line(std::string_view text, std::size_t& v, std::size_t& value_end,
                           std::string_view opening) {
    if (value_end != v) return false;
    const auto json = json_on_a_later_line(text, v, opening);
    if (!json) return false;
    v = *json;
    value_end = line_end(text, v);
    return true;
}

std::optional<std::string> redact_assignments(std::string_view text, std::string_view opening) {
    Spliced out(text);
    std::size_t i = 0;
    while (i < text.size()) {
        // A name starts here when the character before it is a boundary.
        const bool starts = i == 0 || is_name_boundary(text[i - 1]) ||
                            (is_wide(text[i - 1]) && after_wide_space(text, i));
        if (!starts || !is_name_char(text[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && is_name_char(text[end])) ++end;
        const std::string_view name = text.substr(i, end - i);
        const bool in_query = i > 0 && (text[i - 1] == '?' || text[i - 1] == '&');
        // Outside a query the "=" may stand between blanks ("token = …", as in INI files).
        std::size_t eq = end;
        if (!in_query)
            while (eq < text.size() && is_blank(text[eq])) ++eq;
        if (eq >= text.size() || text[eq] != '=' || (eq + 1 < text.size() && text[eq + 1] == '=') ||
            !is_secret_name(name)) {
            i = end;
            continue;
        }
        std::size_t v = eq + 1;
        if (!in_query)
            while (v < text.size() && is_blank(text[v])) ++v;
        const bool spaced = eq > end || v > eq + 1;
        std::size_t value_end = v;
        if (v < text.size() && (text[v] == '"' || text[v] == '\'') && !in_query) {
            const std::size_t close = text.find(text[v], v + 1);
            value_end = close == std::string_view::npos ? text.size() : close + 1;
        } else if (spaced) {
            // The spaced form's value runs to the end of its line.
            value_end = line_end(text, v);
        } else {
            while (value_end < text.size()) {
                const char c = text[value_end];
                if (is_blank(c) || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '&' ||
                    c == ';' || c == '<' || c == '>' || (in_query && c == '#') ||
                    is_other_space(c) || (is_wide(c) && wide_space_at(text, value_end) > 0))
                    break;
                ++value_end;
            }
        }
        // A query parameter's empty value ends at the line's end; a label's is on a later line.
        if (!in_query) value_on_a_later_line(text, v, value_end, opening);
        const std::string_view value = text.substr(v, value_end - v);
        if (!value.empty() && !already_redacted(value)) out.replace(v, value_end, kRedacted);
        i = value_end;
    }
    return std::move(out).finish();
}

bool is_pair_boundary(char c) {
    return is_blank(c) || c == '\n' || c == '\r' || is_other_space(c) || c == '"' || c == '\'' ||
           c == '{' || c == '[' || c == '(' || c == ',' || c == ';';
}

constexpr std::size_t kMaxQuotedName = 128;

std::optional<std::string> redact_pairs(std::string_view text, std::string_view opening) {
    Spliced out(text);
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (i > 0 && !is_pair_boundary(text[i - 1]) &&
            !(is_wide(text[i - 1]) && after_wide_space(text, i))) {
            ++i;
            continue;
        }
        bool secret = false;
        bool quoted = false;
        std::size_t after_colon = 0;
        if ((c == '"' || c == '\'') && (i == 0 || text[i - 1] != c)) {
            // A quoted name is followed by its colon; any other quoted text is read inside. A
            // name is short: looking for its end no further keeps the pass linear (a text of
            // quotes holds many starts).
            const auto close = quoted_end(text, i, kMaxQuotedName);
            std::size_t colon = close ? *close : text.size();
            while (colon < text.size() && is_blank(text[colon])) ++colon;
            if (colon >= text.size() || text[colon] != ':') {
                ++i;
                continue;
            }
            const std::string_view raw = text.substr(i + 1, *close - i - 2);
            secret = raw.find(c == '"' ? '\\' : '\'') == std::string_view::npos
                         ? is_secret_key(raw)
                         : is_secret_key(decode_quoted(raw, c));
            after_colon = colon + 1;
            quoted = true;
        } else if (is_name_char(c)) {
            std::size_t end = i;
            while (end < text.size() && is_name_char(text[end])) ++end;
            // Blanks may stand before the colon; "::" is no pair.
            std::size_t colon = end;
            while (colon < text.size() && is_blank(text[colon])) ++colon;
            if (colon >= text.size() || text[colon] != ':' ||
                (colon + 1 < text.size() && text[colon + 1] == ':')) {
                i = end;
                continue;
            }
            secret = is_secret_name(text.substr(i, end - i));
            after_colon = colon + 1;
        } else {
            ++i;
            continue;
        }
        if (!secret) {
            i = after_colon;
            continue;
        }
        std::size_t v = after_colon;
        while (v < text.size() && is_blank(text[v])) ++v;
        std::size_t value_end = v;
        char quote = 0;
        if (v < text.size() && (text[v] == '"' || text[v] == '\'')) {
            const auto close = quoted_end(text, v);
            if (close) quote = text[v];
            value_end = close ? *close : line_end(text, v);
        } else if (v < text.size() && (text[v] == '{' || text[v] == '[')) {
            value_end = bracket_end(text, v).value_or(line_end(text, v));
        } else if (quoted) {
            // A JSON scalar.
            while (value_end < text.size() && text[value_end] != ',' && text[value_end] != '}' &&
                   text[value_end] != ']' && text[value_end] != '\n' && text[value_end] != '\r')
                ++value_end;
            while (value_end > v && is_blank(text[value_end - 1])) --value_end;
        } else {
            value_end = line_end(text, v);
        }
        if (value_on_a_later_line(text, v, value_end, opening)) quoted = false;
        const std::string_view value = text.substr(v, value_end - v);
        // A block scalar's header alone is not the value (its lines follow).
        const bool header = !value.empty() && (value[0] == '|' || value[0] == '>') &&
                            value.find_first_not_of("+-0123456789", 1) == std::string_view::npos;
        if (!value.empty() && !header && !already_redacted(value)) {
            std::string with;
            if (quote != 0 || quoted) {
                with += quote != 0 ? quote : '"';
                with += kRedacted;
                with += quote != 0 ? quote : '"';
            } else {
                with = kRedacted;
            }
            out.replace(v, value_end, with);
        }
        i = value_end;
    }
    return std::move(out).finish();
}

}  // namespace

std::string redact_secret_assignments(std::string_view text) {
    return redact_assignments(text, {}).value_or(std::string(text));
}

std::string redact_secret_pairs(std::string_view text) {
    return redact_pairs(text, {}).value_or(std::string(text));
}

void redact_secret_names(std::string& text, std::string_view json_opening) {
    if (auto out = redact_assignments(text, json_opening)) text = std::move(*out);
    if (auto out = redact_pairs(text, json_opening)) text = std::move(*out);
}

}  // namespace rmm_diagnostic::redaction
