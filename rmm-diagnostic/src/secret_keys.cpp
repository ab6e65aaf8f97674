#include "rmm_diagnostic/secret_keys.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include <yaml-cpp/yaml.h>

#include <rmm_base/text.hpp>
#include <rmm_base/yaml_guard.hpp>

namespace rmm_diagnostic::redaction {

namespace {

// Deeper documents are left to the line form.
constexpr int kMaxDepth = 128;

struct TooDeep {};

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// A key's character as it is compared: separators and brackets left out, letters in lower
// case.
std::optional<char> normalised_char(char c) {
    if (c == '_' || c == '-' || c == '.' || c == ' ' || c == '\t' || c == '[' || c == ']')
        return std::nullopt;
    if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
    return c;
}

std::string normalised(std::string_view key) {
    std::string out;
    out.reserve(key.size());
    for (char c : key)
        if (auto kept = normalised_char(c)) out += *kept;
    return out;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// `n` hex digits at `at`, or none.
std::optional<unsigned long> hex_at(std::string_view s, std::size_t at, std::size_t n) {
    if (at + n > s.size()) return std::nullopt;
    unsigned long v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const int d = hex_digit(s[at + i]);
        if (d < 0) return std::nullopt;
        v = v * 16 + static_cast<unsigned long>(d);
    }
    return v;
}

// The text of a quoted key, without its quotes: the escapes of double quotes (JSON's and
// YAML's: \uXXXX, \UXXXXXXXX, \xXX and the one-letter ones) or the '' of single quotes.
std::string decode_quoted(std::string_view raw, char quote) {
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (quote == '\'' && c == '\'' && i + 1 < raw.size() && raw[i + 1] == '\'') {
            out += '\'';
            ++i;
            continue;
        }
        if (quote != '"' || c != '\\' || i + 1 >= raw.size()) {
            out += c;
            continue;
        }
        const char e = raw[++i];
        const std::size_t width = e == 'u' ? 4 : e == 'U' ? 8 : e == 'x' ? 2 : 0;
        if (width > 0) {
            if (auto cp = hex_at(raw, i + 1, width)) {
                // A surrogate pair written as two escapes.
                if (width == 4 && *cp >= 0xD800 && *cp < 0xDC00 && i + 6 < raw.size() &&
                    raw[i + 5] == '\\' && raw[i + 6] == 'u') {
                    if (auto low = hex_at(raw, i + 7, 4); low && *low >= 0xDC00 && *low < 0xE000) {
                        rmm_base::text::append_utf8(
                            out, static_cast<char32_t>(0x10000 + ((*cp - 0xD800) << 10) +
                                                       (*low - 0xDC00)));
                        i += 10;
                        continue;
                    }
                }
                rmm_base::text::append_utf8(out, static_cast<char32_t>(*cp));
                i += width;
                continue;
            }
        }
        switch (e) {
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 'r':
                out += '\r';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case '0':
                out += '\0';
                break;
            case '_':
                out += "\xC2\xA0";
                break;
            default:
                out += e;
                break;  // \" \\ \/ and the rest: the character itself
        }
    }
    return out;
}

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

// Just after the quote closing a quoted text of `q` whose body starts at `from`, looked for
// before `stop` and, with `one_line`, before the line's end; doubled single quotes and a
// backslash's next character inside double quotes are text.
std::optional<std::size_t> closing_quote_of(std::string_view s, std::size_t from, char q,
                                            std::size_t stop, bool one_line) {
    for (std::size_t i = from; i < stop && !(one_line && s[i] == '\n'); ++i) {
        if (q == '"' && s[i] == '\\') {
            ++i;
        } else if (q == '\'' && s[i] == '\'' && i + 1 < s.size() && s[i + 1] == '\'') {
            ++i;
        } else if (s[i] == q) {
            return i + 1;
        }
    }
    return std::nullopt;
}

// The end of the quoted text opening at `at`, just after its closing quote, when it closes
// before the end of its line (and within `limit` characters): escapes in double quotes, '' in
// single quotes.
std::optional<std::size_t> quoted_end(std::string_view s, std::size_t at,
                                      std::size_t limit = std::string_view::npos) {
    const std::size_t stop = limit < s.size() - at ? at + limit : s.size();
    return closing_quote_of(s, at + 1, s[at], stop, true);
}

// The end of the flow collection opening at `at`, just after its closing bracket, when it
// closes before the end of its line.
std::optional<std::size_t> bracket_end(std::string_view s, std::size_t at) {
    int depth = 0;
    for (std::size_t i = at; i < s.size() && s[i] != '\n'; ++i) {
        const char c = s[i];
        if (c == '"' || c == '\'') {
            const auto close = quoted_end(s, i);
            if (!close) return std::nullopt;
            i = *close - 1;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if ((c == '}' || c == ']') && --depth == 0) {
            return i + 1;
        }
    }
    return std::nullopt;
}

// The end of the line that holds `at`, before its carriage return.
std::size_t line_end(std::string_view s, std::size_t at) {
    std::size_t end = std::min(s.find('\n', at), s.size());
    if (end > at && s[end - 1] == '\r') --end;
    return end;
}

// A value that the pipeline's rules replaced already, as they write it: a marker
// ("<REDACTED>", "<REDACTED-JWT>", …), maybe quoted, maybe after the authorization scheme they
// keep ("Bearer <REDACTED>"). Anything more in the value is replaced with it.
bool already_redacted(std::string_view v) {
    static constexpr std::string_view kSchemes[] = {
        "bearer", "basic", "token", "digest", "negotiate", "ntlm", "apikey", "key", "bot", "hawk"};
    std::size_t i = 0;
    char q = 0;
    if (i < v.size() && (v[i] == '"' || v[i] == '\'')) q = v[i++];
    std::size_t w = i;
    while (w < v.size() && ((v[w] >= 'a' && v[w] <= 'z') || (v[w] >= 'A' && v[w] <= 'Z'))) ++w;
    if (w > i && w < v.size() && is_blank(v[w])) {
        std::string word(v.substr(i, w - i));
        std::transform(word.begin(), word.end(), word.begin(),
                       [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
        if (std::find(std::begin(kSchemes), std::end(kSchemes), word) != std::end(kSchemes)) {
            i = w;
            while (i < v.size() && is_blank(v[i])) ++i;
        }
    }
    if (!v.substr(i).starts_with("<REDACTED")) return false;
    i += 9;
    while (i < v.size() && ((v[i] >= 'A' && v[i] <= 'Z') || v[i] == '-')) ++i;
    if (i >= v.size() || v[i] != '>') return false;
    ++i;
    if (q != 0 && i < v.size() && v[i] == q) ++i;
    while (i < v.size() && is_blank(v[i])) ++i;
    return i == v.size();
}

// --- assignments and pairs ---------------------------------------------------------------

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

bool is_name_boundary(char c) {
    return c == '?' || c == '&' || is_blank(c) || c == '\n' || c == '\r' || c == '"' || c == '\'' ||
           c == ':' || c == ';' || c == ',' || c == '(' || c == '[' || c == '{';
}

// A name of an assignment or pair, its "%" escapes decoded.
bool is_secret_name(std::string_view name) {
    if (name.find('%') == std::string_view::npos) return is_secret_key(name);
    return is_secret_key(percent_decoded(name));
}

// The text with each value in `out` replaced: the parts between the values are copied as
// they stand.
class Rewrite {
  public:
    explicit Rewrite(std::string_view text) : text_(text) {}
    void replace(std::size_t from, std::size_t to, std::string_view with) {
        out_.append(text_.substr(copied_, from - copied_));
        out_ += with;
        copied_ = to;
        changed_ = true;
    }
    // The new text, none when nothing was replaced.
    std::optional<std::string> finish() && {
        if (!changed_) return std::nullopt;
        out_.append(text_.substr(copied_));
        return std::move(out_);
    }

  private:
    std::string_view text_;
    std::string out_;
    std::size_t copied_ = 0;
    bool changed_ = false;
};

std::optional<std::string> redact_assignments(std::string_view text) {
    Rewrite out(text);
    std::size_t i = 0;
    while (i < text.size()) {
        // A name starts here when the character before it is a boundary.
        const bool starts = i == 0 || is_name_boundary(text[i - 1]);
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
                    c == ';' || c == '<' || c == '>' || (in_query && c == '#'))
                    break;
                ++value_end;
            }
        }
        const std::string_view value = text.substr(v, value_end - v);
        if (!value.empty() && !already_redacted(value)) out.replace(v, value_end, kRedacted);
        i = value_end;
    }
    return std::move(out).finish();
}

bool is_pair_boundary(char c) {
    return is_blank(c) || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '{' || c == '[' ||
           c == '(' || c == ',' || c == ';';
}

constexpr std::size_t kMaxQuotedName = 128;

std::optional<std::string> redact_pairs(std::string_view text) {
    Rewrite out(text);
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (i > 0 && !is_pair_boundary(text[i - 1])) {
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

// Whether one of the secret words stands anywhere in the normalised key: the words that may
// start at each position are looked up by its character.
bool contains_secret_word(std::string_view k) {
    static const auto by_first = [] {
        std::array<std::vector<std::string_view>, 256> table;
        for (auto word : kSecretKeyWords)
            table[static_cast<unsigned char>(word[0])].push_back(word);
        return table;
    }();
    for (std::size_t at = 0; at < k.size(); ++at)
        for (auto word : by_first[static_cast<unsigned char>(k[at])])
            if (k.substr(at).starts_with(word)) return true;
    return false;
}

// --- the structure -----------------------------------------------------------------------

// Whether the entry ("a.b.c") names the key path.
bool names_path(std::string_view entry, const std::vector<std::string>& path) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < path.size(); ++i) {
        const std::size_t dot = entry.find('.', at);
        const std::string_view key =
            entry.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
        if (key != path[i]) return false;
        if (dot == std::string_view::npos) return i + 1 == path.size();
        at = dot + 1;
    }
    return false;
}

bool readable_at(ReadableKeys readable, const std::vector<std::string>& path) {
    return std::any_of(readable.begin(), readable.end(),
                       [&](std::string_view entry) { return names_path(entry, path); });
}

// A tag of the file's own ("password: !Sup3r") may be a value written unquoted: only the
// standard tags stay. (Anchors are written again under new names.)
void drop_own_tag(YAML::Node node) {
    const std::string& tag = node.Tag();
    if (!tag.empty() && tag != "?" && tag != "!" && !tag.starts_with("tag:yaml.org,2002:"))
        node.SetTag("");
}

// Every scalar replaced but those at a readable key path. A node that aliases share is one
// node: redacted once, it is redacted wherever it stands.
void walk_yaml(YAML::Node node, std::vector<std::string>& path, ReadableKeys readable, int depth) {
    if (depth > kMaxDepth) throw TooDeep{};
    // Written again one key a line.
    if (node.IsMap() || node.IsSequence()) node.SetStyle(YAML::EmitterStyle::Block);
    drop_own_tag(node);
    if (node.IsMap()) {
        for (auto it = node.begin(); it != node.end(); ++it) {
            YAML::Node key = it->first;
            YAML::Node value = it->second;
            if (key.IsScalar()) {
                drop_own_tag(key);
                path.push_back(key.Scalar());
                walk_yaml(value, path, readable, depth + 1);
                path.pop_back();
            } else {
                // A key that is itself a collection: nothing under it is a setting.
                walk_yaml(key, path, {}, depth + 1);
                walk_yaml(value, path, {}, depth + 1);
            }
        }
    } else if (node.IsSequence()) {
        for (auto it = node.begin(); it != node.end(); ++it)
            walk_yaml(*it, path, readable, depth + 1);
    } else if (node.IsScalar() && !readable_at(readable, path)) {
        node = std::string(kRedacted);
    }
}

void walk_json(nlohmann::json& value, std::vector<std::string>& path, ReadableKeys readable) {
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            path.push_back(it.key());
            walk_json(it.value(), path, readable);
            path.pop_back();
        }
    } else if (value.is_array()) {
        for (auto& v : value) walk_json(v, path, readable);
    } else if (!value.is_null() && !readable_at(readable, path)) {
        value = std::string(kRedacted);
    }
}

// --- the line form -----------------------------------------------------------------------

std::size_t indent_of(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size() && is_blank(line[i])) ++i;
    return i;
}

// A key at `at`: plain or quoted, then a colon. A plain key's colon is followed by a blank or
// the end of the line; a quoted key's by anything (JSON's "a":1).
struct KeyAt {
    std::size_t value_start = 0;  // after the colon and its blanks
};

std::optional<KeyAt> key_at(std::string_view line, std::size_t at) {
    std::size_t end;
    bool quoted = false;
    if (line[at] == '"' || line[at] == '\'') {
        const auto close = quoted_end(line, at);
        if (!close) return std::nullopt;
        end = *close;
        quoted = true;
    } else {
        end = at;
        while (end < line.size()) {
            const char c = line[end];
            if (c == ':' || c == ',' || c == '{' || c == '}' || c == '[' || c == ']' ||
                (c == '#' && end > at && is_blank(line[end - 1])))
                break;
            ++end;
        }
        if (end == at) return std::nullopt;
    }
    while (end < line.size() && is_blank(line[end])) ++end;
    if (end >= line.size() || line[end] != ':') return std::nullopt;
    ++end;
    if (!quoted && end < line.size() && !is_blank(line[end]))
        return std::nullopt;  // "a:b" is a plain scalar, not a key
    while (end < line.size() && is_blank(line[end])) ++end;
    return KeyAt{end};
}

// What one line hands to the next: for the file, and for a run of comment lines.
struct LineState {
    int depth = 0;                // open flow collections
    std::size_t flow_indent = 0;  // indentation of the line that opened the outermost one
    std::size_t flow_column = 0;  // column of the node whose value it is
    bool expect_key = false;      // in a flow collection: a key may stand next
    // A quoted text goes on, up to its closing quote whatever the lines' indentation (as the
    // YAML reader takes it).
    char quote = 0;
    // Outside a flow collection: the lines indented deeper than this column go on with the
    // value of the line before (a block scalar, a plain or quoted scalar over several lines).
    std::optional<std::size_t> continued;
};

bool is_flow_punctuation(char c) {
    return c == ',' || c == '{' || c == '}' || c == '[' || c == ']';
}

class ValueLines {
  public:
    explicit ValueLines(std::string& out) : out_(out) {}

    // One line, without its line break and carriage return.
    void line(std::string_view body, LineState& file, LineState& comments) {
        const std::size_t at = indent_of(body);
        if (at == body.size()) {
            out_ += body;
            return;
        }
        const bool taken =
            file.quote != 0 || (file.depth == 0 && file.continued && at > *file.continued);
        if (!taken && body[at] == '#') {
            // A comment line: its text goes on from the comment lines before it.
            out_ += body.substr(0, at + 1);
            scan(body.substr(at + 1), comments);
            return;
        }
        comments = LineState{};
        scan(body, file);
    }

  private:
    enum class Block { Start, Value, Done };

    void scan(std::string_view body, LineState& st) {
        const std::size_t indent = indent_of(body);
        out_ += body.substr(0, indent);
        if (indent == body.size()) return;
        std::size_t pos = indent;
        Block block = Block::Start;
        if (st.quote != 0) {
            const auto close = closing_quote(body, indent, st.quote);
            out_ += kRedacted;
            if (!close) return;
            out_ += st.quote;
            st.quote = 0;
            st.expect_key = false;
            pos = *close;
            block = Block::Done;
        } else if (st.depth == 0 && st.continued && indent > *st.continued) {
            out_ += kRedacted;
            return;
        } else if (st.depth > 0 && indent <= st.flow_indent && body[indent] != '}' &&
                   body[indent] != ']' && body[indent] != ',') {
            // A flow collection never closed: a line no deeper than the one that opened it is
            // block context again.
            st.depth = 0;
        }
        if (block == Block::Start) st.continued.reset();
        tokens(body, pos, st, block);
    }

    // The closing quote of a quoted text that began on an earlier line, just after it.
    static std::optional<std::size_t> closing_quote(std::string_view s, std::size_t from, char q) {
        return closing_quote_of(s, from, q, s.size(), false);
    }

    // A token that runs to a blank (in a flow collection also to its punctuation): an anchor,
    // a tag, an alias, a block scalar's header.
    std::size_t word_end(std::string_view s, std::size_t at, bool flow) const {
        std::size_t i = at;
        while (i < s.size() && !is_blank(s[i]) && !(flow && is_flow_punctuation(s[i]))) ++i;
        return i;
    }

    // A plain scalar from `at`: outside a flow collection to a comment or the end of the
    // line, inside also to its punctuation; trailing blanks left out.
    static std::size_t plain_end(std::string_view s, std::size_t at, bool flow) {
        std::size_t i = at;
        while (i < s.size() && !(flow && is_flow_punctuation(s[i])) &&
               !(s[i] == '#' && i > at && is_blank(s[i - 1])))
            ++i;
        while (i > at && is_blank(s[i - 1])) --i;
        return i;
    }

    // An anchor, an alias or a tag: its name may be a value written unquoted ("password:
    // &Sup3r"), so only the standard tags stay.
    void property(std::string_view token) {
        static constexpr std::string_view kStandardTags[] = {
            "!",     "!!str",    "!!int",       "!!float", "!!bool", "!!null",  "!!map",
            "!!seq", "!!binary", "!!timestamp", "!!set",   "!!omap", "!!pairs", "!!merge"};
        if (std::find(std::begin(kStandardTags), std::end(kStandardTags), token) !=
            std::end(kStandardTags)) {
            out_ += token;
        } else {
            out_ += token.front();
            out_ += kRedacted;
        }
    }

    // A block scalar's header: "|" or ">", then an indentation digit and a chomping sign.
    static bool block_header(std::string_view token) {
        return token.size() <= 3 &&
               token.find_first_not_of("+-123456789", 1) == std::string_view::npos;
    }

    void redacted_plain() {
        out_ += '"';
        out_ += kRedacted;
        out_ += '"';
    }

    void tokens(std::string_view s, std::size_t pos, LineState& file_state, Block block) {
        LineState* st = &file_state;
        LineState trailing;  // a comment after the line's content: a text of its own
        std::size_t node_column = pos;
        while (pos < s.size()) {
            const char c = s[pos];
            if (is_blank(c)) {
                out_ += c;
                ++pos;
                continue;
            }
            if (c == '#' && (pos == 0 || is_blank(s[pos - 1]))) {
                out_ += c;
                ++pos;
                trailing = LineState{};
                st = &trailing;
                block = Block::Start;
                node_column = pos;
                continue;
            }
            if (st->depth > 0) {
                pos = flow_token(s, pos, *st);
                if (st->depth == 0) {
                    // The collection closed: the node's value is complete.
                    block = Block::Done;
                    st->continued = st->flow_column;
                }
                continue;
            }
            const bool marker_follows = pos + 1 == s.size() || is_blank(s[pos + 1]);
            if (block == Block::Start) {
                if ((c == '-' || c == '?') && marker_follows) {
                    out_ += c;
                    node_column = pos++;
                    continue;
                }
                if (c == ':' && marker_follows) {
                    // The value of a key written after "? ".
                    out_ += c;
                    node_column = pos++;
                    block = Block::Value;
                    continue;
                }
                if (pos == 0 && (s.starts_with("---") || s.starts_with("...")) &&
                    (s.size() == 3 || is_blank(s[3]))) {
                    out_ += s.substr(0, 3);
                    pos = 3;
                    block = Block::Value;
                    continue;
                }
                if (!is_flow_punctuation(c)) {
                    if (auto k = key_at(s, pos)) {
                        out_ += s.substr(pos, k->value_start - pos);
                        node_column = pos;
                        pos = k->value_start;
                        block = Block::Value;
                        continue;
                    }
                }
                block = Block::Value;
            }
            if (c == '}' || c == ']' || c == ',') {
                out_ += c;  // a stray bracket or comma
                ++pos;
                continue;
            }
            if (block == Block::Value) {
                if (c == '&' || c == '!' || c == '*') {
                    const std::size_t end = word_end(s, pos, false);
                    property(s.substr(pos, end - pos));
                    pos = end;
                    if (c == '*') block = Block::Done;
                    continue;
                }
                if (c == '{' || c == '[') {
                    out_ += c;
                    ++pos;
                    st->depth = 1;
                    st->flow_indent = indent_of(s);
                    st->flow_column = node_column;
                    st->expect_key = true;
                    continue;
                }
                if ((c == '|' || c == '>') &&
                    block_header(s.substr(pos, word_end(s, pos, false) - pos))) {
                    const std::size_t end = word_end(s, pos, false);
                    out_ += s.substr(pos, end - pos);
                    pos = end;
                    block = Block::Done;
                    st->continued = node_column;
                    continue;
                }
                if (c == '"' || c == '\'') {
                    block = Block::Done;
                    st->continued = node_column;
                    out_ += c;
                    out_ += kRedacted;
                    if (auto close = quoted_end(s, pos)) {
                        out_ += c;
                        pos = *close;
                        continue;
                    }
                    st->quote = c;  // it goes on over the next lines
                    return;
                }
                block = Block::Done;
                st->continued = node_column;
            }
            // A plain scalar, or whatever follows a complete value on its line.
            pos = plain_end(s, pos, false);
            redacted_plain();
        }
    }

    // One token inside a flow collection; the position after it.
    std::size_t flow_token(std::string_view s, std::size_t pos, LineState& st) {
        const char c = s[pos];
        if (c == '{' || c == '[') {
            out_ += c;
            ++st.depth;
            st.expect_key = true;
            return pos + 1;
        }
        if (c == '}' || c == ']') {
            out_ += c;
            --st.depth;
            st.expect_key = false;
            return pos + 1;
        }
        if (c == ',') {
            out_ += c;
            st.expect_key = true;
            return pos + 1;
        }
        if (st.expect_key) {
            if (c == '?' && (pos + 1 == s.size() || is_blank(s[pos + 1]))) {
                out_ += c;
                return pos + 1;
            }
            st.expect_key = false;
            if (auto k = key_at(s, pos)) {
                out_ += s.substr(pos, k->value_start - pos);
                return k->value_start;
            }
        }
        if (c == '&' || c == '!' || c == '*') {
            const std::size_t end = word_end(s, pos, true);
            property(s.substr(pos, end - pos));
            return end;
        }
        if (c == '"' || c == '\'') {
            out_ += c;
            out_ += kRedacted;
            if (auto close = quoted_end(s, pos)) {
                out_ += c;
                return *close;
            }
            st.quote = c;  // it goes on over the next lines
            return s.size();
        }
        const std::size_t end = plain_end(s, pos, true);
        redacted_plain();
        return end;
    }

    std::string& out_;
};

}  // namespace

bool is_secret_key(std::string_view key) {
    // Keys are short: normalised on the stack, a longer one on the heap.
    char small[64];
    std::string large;
    std::string_view k;
    if (key.size() <= sizeof small) {
        std::size_t n = 0;
        for (char c : key)
            if (auto kept = normalised_char(c)) small[n++] = *kept;
        k = std::string_view(small, n);
    } else {
        large = normalised(key);
        k = large;
    }
    for (auto exact : kSecretExactKeys)
        if (k == exact) return true;
    // The endings are judged without trailing digits ("ssh_key2", "token_url2").
    std::string_view stem = k;
    while (!stem.empty() && stem.back() >= '0' && stem.back() <= '9') stem.remove_suffix(1);
    bool named = false;
    for (auto ending : kSecretKeyEndings) named = named || stem.ends_with(ending);
    if (!named && !contains_secret_word(k)) return false;
    for (auto exception : kSecretKeyExceptions)
        if (k == exception) return false;
    for (auto place : kSecretKeyPlaceWords)
        if (stem.ends_with(place)) return false;
    for (auto ending : kPublicKeyEndings)
        if (stem.ends_with(ending)) return false;
    return true;
}

std::string redact_secret_assignments(std::string_view text) {
    return redact_assignments(text).value_or(std::string(text));
}

std::string redact_secret_pairs(std::string_view text) {
    return redact_pairs(text).value_or(std::string(text));
}

void redact_secret_names(std::string& text) {
    if (auto out = redact_assignments(text)) text = std::move(*out);
    if (auto out = redact_pairs(text)) text = std::move(*out);
}

std::optional<std::string> redact_yaml_structure(const std::string& text, ReadableKeys readable) {
    // Read as leniently as the agent reads its own files: a repeated key is the reader's
    // concern only in the mappings it reads, so here every copy is kept and judged.
    if (!rmm_base::yaml::check_bounded(text)) return std::nullopt;
    try {
        std::vector<YAML::Node> docs = YAML::LoadAll(text);
        if (docs.empty()) return std::nullopt;
        YAML::Emitter out;
        std::vector<std::string> path;
        for (auto& doc : docs) {
            walk_yaml(doc, path, readable, 0);
            if (docs.size() > 1) out << YAML::BeginDoc;
            out << doc;
        }
        if (!out.good()) return std::nullopt;
        std::string written = out.c_str();
        written += '\n';
        return written;
    } catch (const TooDeep&) {
        return std::nullopt;
    } catch (const YAML::Exception&) {
        return std::nullopt;
    }
}

void redact_json_structure(nlohmann::json& value, ReadableKeys readable) {
    std::vector<std::string> path;
    walk_json(value, path, readable);
}

std::string redact_value_lines(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 4);
    ValueLines scan(out);
    LineState file;
    LineState comments;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        const bool broken = nl != std::string_view::npos;
        if (!broken) nl = text.size();
        std::string_view body = text.substr(start, nl - start);
        const bool cr = body.ends_with('\r');
        if (cr) body.remove_suffix(1);
        scan.line(body, file, comments);
        if (cr) out += '\r';
        if (broken) out += '\n';
        start = nl + 1;
    }
    return out;
}

}  // namespace rmm_diagnostic::redaction
