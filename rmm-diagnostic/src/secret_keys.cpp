#include "rmm_diagnostic/secret_keys.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <vector>

#include <yaml-cpp/yaml.h>

#include <rmm_base/text.hpp>
#include <rmm_base/yaml_guard.hpp>

#include "distinct_name.hpp"
#include "quoted.hpp"
#include "spliced.hpp"

namespace rmm_diagnostic::redaction {

namespace {

// Deeper documents are left to the line form.
constexpr int kMaxDepth = 128;

struct TooDeep {};

// The name the `n`th key renamed in a file gets.
std::string renamed_key(std::size_t n) {
    return "<REDACTED-" + std::to_string(n) + ">";
}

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

}  // namespace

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

}  // namespace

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

namespace {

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

std::optional<std::string> redact_assignments(std::string_view text) {
    Spliced out(text);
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
    Spliced out(text);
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

// A tag of the file's own ("password: !Sup3r") may be a value written unquoted: only the
// standard tags stay. (Anchors are written again under new names.)
void drop_own_tag(YAML::Node node) {
    const std::string& tag = node.Tag();
    if (!tag.empty() && tag != "?" && tag != "!" && !tag.starts_with("tag:yaml.org,2002:"))
        node.SetTag("");
}

bool names_one_of(ReadableKeys entries, const std::vector<std::string>& path) {
    return std::any_of(entries.begin(), entries.end(),
                       [&](std::string_view entry) { return names_path(entry, path); });
}

// Whether the keys of the mapping at the key path (reached through mappings only) stay
// readable: the path is a proper prefix of a setting's path ("telemetry" of
// "telemetry.batch_size"; the top level, the empty path, of every one).
bool keeps_keys(ReadableKeys settings, const std::vector<std::string>& path) {
    return std::any_of(settings.begin(), settings.end(), [&](std::string_view entry) {
        std::size_t at = 0;
        for (const auto& key : path) {
            if (entry.substr(at, key.size()) != key || at + key.size() >= entry.size() ||
                entry[at + key.size()] != '.')
                return false;
            at += key.size() + 1;
        }
        return true;
    });
}

constexpr std::string_view kSetTag = "tag:yaml.org,2002:set";

// Where a node stands in its file: whether the keys of a mapping there stay readable, and
// whether the scalars there may (at a setting's path).
struct Place {
    bool keys = false;
    bool values = false;
};

// The walk through one file's structure: every scalar replaced but the settings, every key
// renamed but the readable ones. A node that aliases share is one node: redacted once, it is
// redacted wherever it stands.
class Structure {
  public:
    Structure(const OwnFile& file, const KeptText& kept) : file_(file), kept_(kept) {}

    void yaml(YAML::Node node, Place place, int depth) {
        if (depth > kMaxDepth) throw TooDeep{};
        // Written again one key a line.
        if (node.IsMap() || node.IsSequence()) node.SetStyle(YAML::EmitterStyle::Block);
        drop_own_tag(node);
        if (node.IsMap()) {
            // A set's members are values written as keys.
            const bool keys = place.keys && node.Tag() != kSetTag;
            // The keys as written, so that a key the rules change is told apart from them.
            std::set<std::string> taken;
            if (keys && kept_)
                for (auto it = node.begin(); it != node.end(); ++it)
                    if (it->first.IsScalar()) taken.insert(it->first.Scalar());
            for (auto it = node.begin(); it != node.end(); ++it) {
                YAML::Node key = it->first;
                YAML::Node value = it->second;
                if (key.IsScalar() && keys) {
                    drop_own_tag(key);
                    const std::string name = key.Scalar();
                    keep_key(key, taken);
                    path_.push_back(name);
                    yaml(value, below(place), depth + 1);
                    path_.pop_back();
                } else {
                    // A key that is a value (or holds values, as a collection): nothing under
                    // it is a setting.
                    if (key.IsScalar()) {
                        drop_own_tag(key);
                        key = new_name();
                    } else {
                        yaml(key, Place{}, depth + 1);
                    }
                    yaml(value, Place{}, depth + 1);
                }
            }
        } else if (node.IsSequence()) {
            const Place item = items(place);
            for (auto it = node.begin(); it != node.end(); ++it) {
                YAML::Node v = *it;
                yaml(v, v.IsScalar() ? item : Place{}, depth + 1);
            }
        } else if (node.IsScalar()) {
            if (place.values && names_one_of(file_.values, path_))
                keep(node);
            else
                node = std::string(kRedacted);
        }
    }

    void json(nlohmann::json& value, Place place) {
        if (value.is_object()) {
            if (!place.keys) {
                nlohmann::json renamed = nlohmann::json::object();
                for (auto& [name, v] : value.items()) {
                    json(v, Place{});
                    renamed[new_name()] = std::move(v);
                }
                value = std::move(renamed);
                return;
            }
            for (auto it = value.begin(); it != value.end(); ++it) {
                path_.push_back(it.key());
                json(it.value(), below(place));
                path_.pop_back();
            }
        } else if (value.is_array()) {
            const Place item = items(place);
            for (auto& v : value) json(v, v.is_structured() ? Place{} : item);
        } else if (!value.is_null() && !(place.values && names_one_of(file_.values, path_))) {
            value = std::string(kRedacted);
        }
    }

  private:
    // The place of the value of the key last read, a readable key at `place`: the keys of a
    // mapping there stay only where the settings' paths pass through it.
    Place below(Place place) const { return Place{keeps_keys(file_.values, path_), place.values}; }
    // The place of a list's items: their scalars stay only where the agent reads a list; no key
    // in a list stays.
    Place items(Place place) const {
        return Place{false, place.values && names_one_of(file_.lists, path_)};
    }
    void keep(YAML::Node node) {
        if (!kept_) return;
        const std::string& text = node.Scalar();
        std::string cleaned = kept_(text);
        if (cleaned != text) node = cleaned;
    }
    // A readable key: what the rules leave of it, numbered where it would then repeat another
    // key of its mapping.
    void keep_key(YAML::Node key, std::set<std::string>& taken) {
        if (!kept_) return;
        const std::string text = key.Scalar();
        std::string cleaned = kept_(text);
        if (cleaned != text) key = distinct_name(cleaned, taken);
    }
    std::string new_name() { return renamed_key(++names_); }

    const OwnFile& file_;
    const KeptText& kept_;
    std::vector<std::string> path_;
    std::size_t names_ = 0;
};

// --- the line form -----------------------------------------------------------------------

std::size_t indent_of(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size() && is_blank(line[i])) ++i;
    return i;
}

// A key at `at`: plain or quoted, then a colon. A plain key's colon is followed by a blank or
// the end of the line; a quoted key's by anything (JSON's "a":1).
struct KeyAt {
    std::size_t end = 0;          // the end of the key's text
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
    KeyAt key;
    while (end > at && is_blank(line[end - 1])) --end;
    key.end = end;
    while (end < line.size() && is_blank(line[end])) ++end;
    if (end >= line.size() || line[end] != ':') return std::nullopt;
    ++end;
    if (!quoted && end < line.size() && !is_blank(line[end]))
        return std::nullopt;  // "a:b" is a plain scalar, not a key
    while (end < line.size() && is_blank(line[end])) ++end;
    key.value_start = end;
    return key;
}

// The text of a key as written, without its quotes.
std::string key_text(std::string_view key) {
    if (key.size() >= 2 && (key[0] == '"' || key[0] == '\'') && key.back() == key[0])
        return decode_quoted(key.substr(1, key.size() - 2), key[0]);
    return std::string(key);
}

// An open flow collection.
struct Frame {
    bool mapping = false;
    bool keeps = false;             // the keys directly in it stay readable
    std::vector<std::string> path;  // its key path, where it keeps its keys
    // The key whose value comes next in it: a collection opening there lies at that key's path.
    std::optional<std::string> value_of;
};

// A level of the block structure that indentation gives: a key, or a list item's or a complex
// key's marker ("- ", "? ", ": "), under which no key stays.
struct Level {
    std::size_t column = 0;
    bool marker = false;
    std::string key;
};

// What one line hands to the next.
struct LineState {
    std::vector<Frame> frames;    // open flow collections, innermost last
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
    ValueLines(std::string& out, ReadableKeys settings) : out_(out), settings_(settings) {}

    // One line, without its line break and carriage return.
    void line(std::string_view body, LineState& file) {
        const std::size_t at = indent_of(body);
        if (at == body.size()) {
            out_ += body;
            return;
        }
        const bool taken =
            file.quote != 0 || (file.frames.empty() && file.continued && at > *file.continued);
        if (!taken && body[at] == '#') {
            out_ += body.substr(0, at + 1);
            comment_text(body.substr(at + 1));
            return;
        }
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
        } else if (st.frames.empty() && st.continued && indent > *st.continued) {
            out_ += kRedacted;
            return;
        } else if (!st.frames.empty() && indent <= st.flow_indent && body[indent] != '}' &&
                   body[indent] != ']' && body[indent] != ',') {
            // A flow collection never closed: a line no deeper than the one that opened it is
            // block context again.
            st.frames.clear();
        }
        if (block == Block::Start) st.continued.reset();
        tokens(body, pos, st, block);
    }

    // A node starts at `column`: the levels at that column and deeper end, but a key's level
    // when the node is a list item (a list written at its key's indentation is its value).
    void close_levels(std::size_t column, bool item) {
        while (!levels_.empty() &&
               (levels_.back().column > column ||
                (levels_.back().column == column && (!item || levels_.back().marker))))
            levels_.pop_back();
    }

    // The key path the levels lead to; none when a list item or a complex key lies on the way.
    std::optional<std::vector<std::string>> key_path() const {
        std::vector<std::string> path;
        for (const auto& level : levels_) {
            if (level.marker) return std::nullopt;
            path.push_back(level.key);
        }
        return path;
    }

    // A flow collection opening as the value the levels lead to.
    Frame block_frame(char bracket) const {
        Frame frame;
        frame.mapping = bracket == '{';
        auto path = key_path();
        if (frame.mapping && path && keeps_keys(settings_, *path)) {
            frame.keeps = true;
            frame.path = std::move(*path);
        }
        return frame;
    }

    // A comment's text: replaced whole, the blanks before it kept.
    void comment_text(std::string_view text) {
        const std::size_t at = indent_of(text);
        out_ += text.substr(0, at);
        if (at < text.size()) out_ += kRedacted;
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

    // A key and what follows it up to its value: the key as written when it stays, else a
    // name of its own.
    void key(std::string_view s, std::size_t at, const KeyAt& k, bool keep) {
        if (keep) {
            out_ += s.substr(at, k.end - at);
        } else {
            out_ += renamed_key(++names_);
        }
        out_ += s.substr(k.end, k.value_start - k.end);
    }

    void tokens(std::string_view s, std::size_t pos, LineState& st, Block block) {
        std::size_t node_column = pos;
        while (pos < s.size()) {
            const char c = s[pos];
            if (is_blank(c)) {
                out_ += c;
                ++pos;
                continue;
            }
            if (c == '#' && (pos == 0 || is_blank(s[pos - 1]))) {
                // A comment after the line's content: the rest of the line.
                out_ += c;
                comment_text(s.substr(pos + 1));
                return;
            }
            if (!st.frames.empty()) {
                pos = flow_token(s, pos, st);
                if (st.frames.empty()) {
                    // The collection closed: the node's value is complete.
                    block = Block::Done;
                    st.continued = st.flow_column;
                }
                continue;
            }
            const bool marker_follows = pos + 1 == s.size() || is_blank(s[pos + 1]);
            if (block == Block::Start) {
                if ((c == '-' || c == '?') && marker_follows) {
                    close_levels(pos, c == '-');
                    levels_.push_back(Level{pos, true, {}});
                    out_ += c;
                    node_column = pos++;
                    continue;
                }
                if (c == ':' && marker_follows) {
                    // The value of a key written after "? ".
                    close_levels(pos, false);
                    levels_.push_back(Level{pos, true, {}});
                    out_ += c;
                    node_column = pos++;
                    block = Block::Value;
                    continue;
                }
                if (pos == 0 && (s.starts_with("---") || s.starts_with("...")) &&
                    (s.size() == 3 || is_blank(s[3]))) {
                    levels_.clear();  // another document
                    out_ += s.substr(0, 3);
                    pos = 3;
                    block = Block::Value;
                    continue;
                }
                close_levels(pos, false);
                if (!is_flow_punctuation(c)) {
                    if (auto k = key_at(s, pos)) {
                        // A key stays where the settings' paths pass through its mapping.
                        const auto path = key_path();
                        key(s, pos, *k, path && keeps_keys(settings_, *path));
                        levels_.push_back(Level{pos, false, key_text(s.substr(pos, k->end - pos))});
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
                    st.frames.assign(1, block_frame(c));
                    ++pos;
                    st.flow_indent = indent_of(s);
                    st.flow_column = node_column;
                    st.expect_key = true;
                    continue;
                }
                if ((c == '|' || c == '>') &&
                    block_header(s.substr(pos, word_end(s, pos, false) - pos))) {
                    const std::size_t end = word_end(s, pos, false);
                    out_ += s.substr(pos, end - pos);
                    pos = end;
                    block = Block::Done;
                    st.continued = node_column;
                    continue;
                }
                if (c == '"' || c == '\'') {
                    block = Block::Done;
                    st.continued = node_column;
                    out_ += c;
                    out_ += kRedacted;
                    if (auto close = quoted_end(s, pos)) {
                        out_ += c;
                        pos = *close;
                        continue;
                    }
                    st.quote = c;  // it goes on over the next lines
                    return;
                }
                block = Block::Done;
                st.continued = node_column;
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
            const Frame& outer = st.frames.back();
            Frame inner;
            inner.mapping = c == '{';
            if (inner.mapping && outer.keeps && outer.value_of && !st.expect_key) {
                std::vector<std::string> path = outer.path;
                path.push_back(*outer.value_of);
                if (keeps_keys(settings_, path)) {
                    inner.keeps = true;
                    inner.path = std::move(path);
                }
            }
            st.frames.push_back(std::move(inner));
            st.expect_key = true;
            return pos + 1;
        }
        if (c == '}' || c == ']') {
            out_ += c;
            st.frames.pop_back();
            st.expect_key = false;
            return pos + 1;
        }
        if (c == ',') {
            out_ += c;
            st.frames.back().value_of.reset();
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
                Frame& frame = st.frames.back();
                key(s, pos, *k, frame.keeps);
                frame.value_of = key_text(s.substr(pos, k->end - pos));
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
    ReadableKeys settings_;
    std::vector<Level> levels_;  // the block levels open at the line read
    std::size_t names_ = 0;      // the names given to keys so far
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

std::optional<std::string> redact_yaml_structure(const std::string& text, const OwnFile& file,
                                                 const KeptText& kept) {
    // Read as leniently as the agent reads its own files: a repeated key is the reader's
    // concern only in the mappings it reads, so here every copy is kept and judged.
    if (!rmm_base::yaml::check_bounded(text)) return std::nullopt;
    try {
        std::vector<YAML::Node> docs = YAML::LoadAll(text);
        if (docs.empty()) return std::nullopt;
        YAML::Emitter out;
        Structure walk(file, kept);
        for (auto& doc : docs) {
            walk.yaml(doc, Place{true, true}, 0);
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

void redact_json_structure(nlohmann::json& value, const OwnFile& file) {
    const KeptText none;
    Structure(file, none).json(value, Place{true, true});
}

std::string redact_own_yaml(const std::string& text, const OwnFile& file, const KeptText& kept) {
    if (auto structured = redact_yaml_structure(text, file, kept)) return std::move(*structured);
    return kept(redact_value_lines(text, file));
}

std::string redact_value_lines(std::string_view text, const OwnFile& file) {
    std::string out;
    out.reserve(text.size() + text.size() / 4);
    ValueLines scan(out, file.values);
    LineState state;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        const bool broken = nl != std::string_view::npos;
        if (!broken) nl = text.size();
        std::string_view body = text.substr(start, nl - start);
        const bool cr = body.ends_with('\r');
        if (cr) body.remove_suffix(1);
        scan.line(body, state);
        if (cr) out += '\r';
        if (broken) out += '\n';
        start = nl + 1;
    }
    return out;
}

}  // namespace rmm_diagnostic::redaction
