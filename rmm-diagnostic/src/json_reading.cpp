// How the redaction reads a JSON text (json_reading.hpp).
#include "json_reading.hpp"

#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>

#include <rmm_base/json.hpp>
#include <rmm_base/text.hpp>

#include "quoted.hpp"
#include "rmm_diagnostic/secret_keys.hpp"

namespace rmm_diagnostic::redaction {

namespace {

bool is_high_surrogate(unsigned long cp) {
    return cp >= 0xD800 && cp < 0xDC00;
}

bool is_low_surrogate(unsigned long cp) {
    return cp >= 0xDC00 && cp < 0xE000;
}

// The code point of the "\uXXXX" escape at `at`, when one stands there.
std::optional<unsigned long> unicode_escape_at(std::string_view s, std::size_t at) {
    if (at + 1 >= s.size() || s[at] != '\\' || s[at + 1] != 'u') return std::nullopt;
    return hex_at(s, at + 2, 4);
}

// Whether a surrogate escape at `at` (code point `cp`) is a lone one: not a high one followed by a
// low one, nor the low one of such a pair (`after_high`: the escape before it was a high one).
bool is_lone_surrogate(std::string_view s, std::size_t at, unsigned long cp, bool after_high) {
    if (is_high_surrogate(cp)) {
        const auto low = unicode_escape_at(s, at + 6);
        return !(low && is_low_surrogate(*low));
    }
    return is_low_surrogate(cp) && !after_high;
}

// Three bytes as UTF-8 would write a surrogate's number: how a lone surrogate stands in a text.
bool is_written_surrogate(std::string_view s, std::size_t at) {
    return at + 2 < s.size() && static_cast<unsigned char>(s[at]) == 0xED &&
           (static_cast<unsigned char>(s[at + 1]) & 0xE0) == 0xA0 &&
           (static_cast<unsigned char>(s[at + 2]) & 0xC0) == 0x80;
}

}  // namespace

std::size_t skip_json_blanks(std::string_view s, std::size_t at) {
    while (at < s.size() && is_json_blank(s[at])) ++at;
    return at;
}

std::size_t json_string_end(std::string_view s, std::size_t at) {
    for (std::size_t i = at + 1; i < s.size(); ++i) {
        if (s[i] == '\\')
            ++i;
        else if (s[i] == '"')
            return i + 1;
    }
    return s.size();
}

std::size_t json_value_end(std::string_view s, std::size_t at) {
    const char c = s[at];
    if (c == '"') return json_string_end(s, at);
    if (c == '{' || c == '[') {
        int depth = 0;
        for (std::size_t i = at; i < s.size(); ++i) {
            const char d = s[i];
            if (d == '"') {
                i = json_string_end(s, i) - 1;
            } else if (d == '{' || d == '[') {
                ++depth;
            } else if ((d == '}' || d == ']') && --depth == 0) {
                return i + 1;
            }
        }
        return s.size();
    }
    std::size_t i = at;
    while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !is_json_blank(s[i])) ++i;
    return i;
}

bool accepts_json(std::string_view s) {
    // The strict reader refuses lone surrogate escapes, and the three bytes that stand for a lone
    // surrogate in a string's decoded text (a string holding a JSON text): it reads a copy in
    // which each stands as another character of the same width.
    std::string copy;
    for (std::size_t at = s.find('\xED'); at != std::string_view::npos;
         at = s.find('\xED', at + 1)) {
        if (!is_written_surrogate(s, at)) continue;
        if (copy.empty()) copy.assign(s);
        copy.replace(at, 3, "\xEF\xBF\xBD");
        at += 2;
    }
    bool after_high = false;
    for (std::size_t at = s.find('\\'); at != std::string_view::npos; at = s.find('\\', at)) {
        const auto cp = unicode_escape_at(s, at);
        if (!cp) {
            after_high = false;
            at += 2;
            continue;
        }
        const bool lone = is_lone_surrogate(s, at, *cp, after_high);
        if (lone) {
            if (copy.empty()) copy.assign(s);
            copy.replace(at + 2, 4, "fffd");
        }
        after_high = is_high_surrogate(*cp) && !lone;
        at += 6;
    }
    return nlohmann::json::accept(copy.empty() ? s : std::string_view(copy));
}

std::optional<Span> secret_value(std::string_view s, std::size_t name_end, std::string_view name) {
    if (!is_secret_key(name)) return std::nullopt;
    const std::size_t colon = skip_json_blanks(s, name_end);
    if (colon >= s.size() || s[colon] != ':') return std::nullopt;
    const std::size_t value = skip_json_blanks(s, colon + 1);
    if (value >= s.size()) return std::nullopt;
    return Span{value, json_value_end(s, value)};
}

std::string json_body_text(std::string_view body, std::vector<std::size_t>* body_to_text) {
    std::string out;
    out.reserve(body.size());
    if (body_to_text != nullptr) body_to_text->assign(body.size() + 1, 0);
    // The body's bytes [from, to) belong to the character that begins at `begins` in the text.
    const auto mark = [&](std::size_t from, std::size_t to, std::size_t begins) {
        if (body_to_text != nullptr)
            for (std::size_t j = from; j < to; ++j) (*body_to_text)[j] = begins;
    };
    std::size_t i = 0;
    while (i < body.size()) {
        const std::size_t begins = out.size();
        const char c = body[i];
        if (c != '\\') {
            // A stretch without escapes stands as it is, each byte its own character's place.
            const std::size_t run = std::min(body.find('\\', i), body.size());
            out.append(body, i, run - i);
            if (body_to_text != nullptr)
                for (std::size_t j = i; j < run; ++j) (*body_to_text)[j] = begins + (j - i);
            i = run;
            continue;
        }
        std::size_t width = 1;
        if (i + 1 >= body.size()) {
            out += c;
        } else if (const auto cp = unicode_escape_at(body, i)) {
            width = 6;
            const auto low = unicode_escape_at(body, i + 6);
            if (is_high_surrogate(*cp) && low && is_low_surrogate(*low)) {
                rmm_base::text::append_utf8(
                    out, static_cast<char32_t>(0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00)));
                width = 12;
            } else {
                rmm_base::text::append_utf8(out, static_cast<char32_t>(*cp));
            }
        } else {
            width = 2;
            const char e = body[i + 1];
            if (e == '"' || e == '\\' || e == '/') {
                out += e;
            } else if (const auto control = control_escape(e)) {
                out += *control;
            } else {
                // No escape: the backslash is text, and what follows is read on its own.
                out += c;
                width = 1;
            }
        }
        mark(i, i + width, begins);
        i += width;
    }
    if (body_to_text != nullptr) body_to_text->back() = out.size();
    return out;
}

std::string json_string_literal(std::string_view text) {
    std::string literal;
    std::size_t copied = 0;
    std::string part;
    for (std::size_t at = text.find('\xED'); at != std::string_view::npos;
         at = text.find('\xED', at + 1)) {
        if (!is_written_surrogate(text, at)) continue;
        part.clear();
        rmm_base::json::append_string(part, text.substr(copied, at - copied));
        if (literal.empty()) literal += '"';
        literal.append(part, 1, part.size() - 2);
        const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[at + k]); };
        const unsigned cp = ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
        static constexpr char kHex[] = "0123456789abcdef";
        literal += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) literal += kHex[(cp >> shift) & 0xFu];
        copied = at + 3;
        at += 2;
    }
    if (copied == 0) {
        rmm_base::json::append_string(literal, text);
        return literal;
    }
    part.clear();
    rmm_base::json::append_string(part, text.substr(copied));
    literal.append(part, 1, part.size() - 1);
    return literal;
}

void mark_whole_characters(std::string_view text, std::vector<std::uint8_t>& marks) {
    for (std::size_t k = 1; k < text.size(); ++k)
        if ((static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) marks[k] |= marks[k - 1];
}

std::vector<std::uint8_t> removed_in_text(std::string_view text,
                                          const std::vector<std::size_t>& body_to_text,
                                          const std::vector<RecordedInJson::Part>& left) {
    std::vector<std::uint8_t> out(text.size());
    // A character is removed with the last byte of what stands for it in the body: a match that
    // starts inside an escape takes the escape with it, one that ends on an escape's backslash
    // ("v\"" where the value stops at a quote) leaves the character it stands for.
    const auto removed = [&](std::size_t from, std::size_t to, std::uint8_t mark) {
        for (std::size_t k = from; k < to; ++k)
            if (body_to_text[k + 1] != body_to_text[k]) out[body_to_text[k]] = mark;
    };
    std::size_t at = 0;
    for (const RecordedInJson::Part& part : left) {
        if (part.from == part.to) continue;
        removed(at, part.from, kRemovedRaw);
        if (part.lost) removed(part.from, part.to, kLostOverLeft);
        at = part.to;
    }
    removed(at, body_to_text.size() - 1, kRemovedRaw);
    mark_whole_characters(text, out);
    return out;
}

}  // namespace rmm_diagnostic::redaction
