#include "rmm_diagnostic/secret_keys.hpp"

#include <algorithm>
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

std::string normalised(std::string_view key) {
    std::string out;
    out.reserve(key.size());
    for (char c : key) {
        if (c == '_' || c == '-' || c == '.' || c == ' ' || c == '\t' || c == '[' || c == ']')
            continue;
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        out += c;
    }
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

// --- assignments -------------------------------------------------------------------------

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.' || c == '%' || c == '[' || c == ']';
}

bool is_name_boundary(char c, bool query_only) {
    if (c == '?' || c == '&') return true;
    if (query_only) return false;
    return is_blank(c) || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == ':' || c == ';' ||
           c == ',' || c == '(' || c == '[' || c == '{';
}

std::string redact_assignments(std::string_view text, bool query_only) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        // A name starts here when the character before it is a boundary.
        const bool starts = i == 0 ? !query_only : is_name_boundary(text[i - 1], query_only);
        if (!starts || !is_name_char(text[i])) {
            out += text[i++];
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && is_name_char(text[end])) ++end;
        const std::string_view name = text.substr(i, end - i);
        out += name;
        const bool in_query = i > 0 && (text[i - 1] == '?' || text[i - 1] == '&');
        // Outside a query the "=" may stand between blanks ("token = …", as in INI files).
        std::size_t eq = end;
        if (!in_query)
            while (eq < text.size() && is_blank(text[eq])) ++eq;
        if (eq >= text.size() || text[eq] != '=' || (eq + 1 < text.size() && text[eq + 1] == '=') ||
            !is_secret_key(percent_decoded(name))) {
            i = end;
            continue;
        }
        std::size_t v = eq + 1;
        if (!in_query)
            while (v < text.size() && is_blank(text[v])) ++v;
        const bool spaced = eq > end || v > eq + 1;
        out += text.substr(end, v - end);
        std::size_t value_end = v;
        if (v < text.size() && (text[v] == '"' || text[v] == '\'') && !in_query) {
            const std::size_t close = text.find(text[v], v + 1);
            value_end = close == std::string_view::npos ? text.size() : close + 1;
        } else if (spaced) {
            // The spaced form's value runs to the end of its line.
            value_end = std::min(text.find('\n', v), text.size());
            if (value_end > v && text[value_end - 1] == '\r') --value_end;
        } else {
            while (value_end < text.size()) {
                const char c = text[value_end];
                if (is_blank(c) || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '&' ||
                    c == ';' || c == '<' || c == '>' || (in_query && c == '#'))
                    break;
                ++value_end;
            }
        }
        if (value_end > v) out += kRedacted;
        i = value_end;
    }
    return out;
}

// --- the structure -----------------------------------------------------------------------

// A text value under a key that is not secret: a document written into it (an embedded
// configuration, a JSON string) has its pairs redacted by the line form, and secret
// assignments are redacted.
std::optional<std::string> redacted_text(const std::string& text) {
    std::string out;
    if (text.find(':') != std::string::npos)
        out = redact_secret_lines(text);
    else if (text.find('=') != std::string::npos)
        out = redact_secret_assignments(text);
    else
        return std::nullopt;
    if (out == text) return std::nullopt;
    return out;
}

void redact_scalar(YAML::Node node) {
    if (auto redacted = redacted_text(node.Scalar())) node = *redacted;
}

void walk_yaml(YAML::Node node, int depth) {
    if (depth > kMaxDepth) throw TooDeep{};
    // Written again one key a line, so that the line rules that follow see each value alone.
    if (node.IsMap() || node.IsSequence()) node.SetStyle(YAML::EmitterStyle::Block);
    if (node.IsMap()) {
        for (auto it = node.begin(); it != node.end(); ++it) {
            YAML::Node key = it->first;
            YAML::Node value = it->second;
            if (key.IsScalar() && is_secret_key(key.Scalar())) {
                value = std::string(kRedacted);
            } else {
                if (!key.IsScalar()) walk_yaml(key, depth + 1);
                walk_yaml(value, depth + 1);
            }
        }
    } else if (node.IsSequence()) {
        for (auto it = node.begin(); it != node.end(); ++it) walk_yaml(*it, depth + 1);
    } else if (node.IsScalar()) {
        redact_scalar(node);
    }
}

// --- the line form -----------------------------------------------------------------------

std::size_t indent_of(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size() && is_blank(line[i])) ++i;
    return i;
}

bool blank(std::string_view line) {
    return indent_of(line) == line.size() || line.substr(indent_of(line)) == "\r";
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

// The end of the quoted text opening at `at`, just after its closing quote, when it closes
// on the same line.
std::optional<std::size_t> quoted_end(std::string_view line, std::size_t at) {
    const char q = line[at];
    for (std::size_t i = at + 1; i < line.size(); ++i) {
        if (q == '"' && line[i] == '\\') {
            ++i;
        } else if (q == '\'' && line[i] == '\'' && i + 1 < line.size() && line[i + 1] == '\'') {
            ++i;
        } else if (line[i] == q) {
            return i + 1;
        }
    }
    return std::nullopt;
}

// A key at `at`: plain, or quoted (its escapes decoded), then a colon. A plain key's colon
// is followed by a blank or the end of the line; a quoted key's by anything (JSON's "a":1).
struct KeyAt {
    std::string key;
    std::size_t value_start = 0;  // after the colon and its blanks
};

std::optional<KeyAt> key_at(std::string_view line, std::size_t at) {
    KeyAt k;
    std::size_t end;
    bool quoted = false;
    if (line[at] == '"' || line[at] == '\'') {
        const auto close = quoted_end(line, at);
        if (!close) return std::nullopt;
        k.key = decode_quoted(line.substr(at + 1, *close - at - 2), line[at]);
        end = *close;
        quoted = true;
    } else {
        end = at;
        while (end < line.size()) {
            const char c = line[end];
            if (c == ':' || c == ',' || c == '{' || c == '}' || c == '[' || c == ']' || c == '\r' ||
                (c == '#' && end > at && is_blank(line[end - 1])))
                break;
            ++end;
        }
        std::size_t last = end;
        while (last > at && is_blank(line[last - 1])) --last;
        k.key = std::string(line.substr(at, last - at));
    }
    while (end < line.size() && is_blank(line[end])) ++end;
    if (end >= line.size() || line[end] != ':' || k.key.empty()) return std::nullopt;
    ++end;
    if (!quoted && end < line.size() && !is_blank(line[end]) && line[end] != '\r')
        return std::nullopt;  // "a:b" is a plain scalar, not a key
    while (end < line.size() && is_blank(line[end])) ++end;
    k.value_start = end;
    return k;
}

struct Pos {
    std::size_t line = 0;
    std::size_t col = 0;
};

// From a quote or an opening bracket, past the quoted scalar or flow collection, which may
// run over several lines: the position just after its end (the end of the text when it never
// closes).
Pos skip_value(const std::vector<std::string_view>& lines, Pos at) {
    std::size_t li = at.line;
    std::size_t col = at.col;
    const char open = lines[li][col];
    int depth = 0;
    char quote = 0;
    if (open == '"' || open == '\'') {
        quote = open;
        ++col;
    }
    for (; li < lines.size(); ++li, col = 0) {
        const std::string_view l = lines[li];
        for (; col < l.size(); ++col) {
            const char c = l[col];
            if (quote == '"') {
                if (c == '\\') {
                    ++col;
                } else if (c == '"') {
                    quote = 0;
                    if (depth == 0) return {li, col + 1};
                }
            } else if (quote == '\'') {
                if (c == '\'' && col + 1 < l.size() && l[col + 1] == '\'') {
                    ++col;
                } else if (c == '\'') {
                    quote = 0;
                    if (depth == 0) return {li, col + 1};
                }
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']') {
                if (--depth <= 0) return {li, col + 1};
            }
        }
    }
    return {lines.size(), 0};
}

// The end of a plain scalar starting at `at` inside a flow collection: a comma, a closing
// bracket, a comment or the end of the line.
std::size_t plain_end_in_flow(std::string_view line, std::size_t at) {
    std::size_t i = at;
    while (i < line.size()) {
        const char c = line[i];
        if (c == ',' || c == '}' || c == ']' || c == '\r' ||
            (c == '#' && i > 0 && is_blank(line[i - 1])))
            break;
        ++i;
    }
    while (i > at && is_blank(line[i - 1])) --i;
    return i;
}

// The scan of the line form. A comment is scanned as a text of its own (`in_comment`), so
// that its brackets do not count in the file's.
class LineScan {
  public:
    LineScan(std::string_view text, bool in_comment)
        : lines_(split_lines(text)), in_comment_(in_comment) {}

    std::string run() {
        out_.reserve(lines_.size() * 40);
        while (li_ < lines_.size()) {
            const std::string_view line = lines_[li_];
            if (i_ >= line.size()) {
                end_line();
                continue;
            }
            if (expect_key_ && i_ == 0 && !in_comment_ && comment_line(line)) {
                comment_block();
                continue;
            }
            if (expect_key_) {
                key_position(line);
                continue;
            }
            const char c = line[i_];
            const bool node_start = node_start_;
            node_start_ = false;
            if ((c == '"' || c == '\'') && node_start) {
                // A quoted value of a key that is not secret, when it closes on its line: a
                // document written into it is redacted as a text; otherwise its quote is
                // taken as a character.
                if (auto close = quoted_end(line, i_)) {
                    quoted_value(line.substr(i_, *close - i_));
                    i_ = *close;
                    continue;
                }
            }
            if (c == '#' && (i_ == 0 || is_blank(line[i_ - 1]))) {
                if (in_comment_) {
                    out_ += c;
                    ++i_;
                    expect_key_ = true;
                    continue;
                }
                out_ += '#';
                std::string_view rest = line.substr(i_ + 1);
                const bool cr = rest.ends_with('\r');
                if (cr) rest.remove_suffix(1);
                std::string comment = LineScan(rest, true).run();
                if (!comment.empty() && comment.back() == '\n') comment.pop_back();
                out_ += comment;
                if (cr) out_ += '\r';
                i_ = line.size();
                continue;
            }
            out_ += c;
            ++i_;
            if ((c == '{' || c == '[') && node_start) {
                if (depth_++ == 0) flow_indent_ = indent_of(line);
                expect_key_ = true;
            } else if ((c == '}' || c == ']') && depth_ > 0) {
                --depth_;
            } else if (c == ',') {
                // In a flow collection the next key; elsewhere the file is not what it should
                // be, and a key after a comma is judged all the same.
                expect_key_ = true;
            }
        }
        std::string out = std::move(out_);
        return out;
    }

  private:
    static bool comment_line(std::string_view line) {
        const std::size_t at = indent_of(line);
        return at < line.size() && line[at] == '#';
    }

    // Lines that are only comments, scanned together without their "#", so that a value
    // commented out over several lines (a block scalar, a list) goes whole.
    void comment_block() {
        std::size_t end = li_;
        std::string text;
        for (; end < lines_.size() && comment_line(lines_[end]); ++end) {
            std::string_view l = lines_[end];
            if (l.ends_with('\r')) l.remove_suffix(1);
            text += l.substr(indent_of(l) + 1);
            text += '\n';
        }
        const std::string scanned = LineScan(text, true).run();
        if (scanned == text) {
            for (std::size_t l = li_; l < end; ++l) {
                out_ += lines_[l];
                out_ += '\n';
            }
        } else {
            // Each line of the result after the "#" of the line it stands at.
            std::size_t from = 0;
            for (std::size_t k = 0; from < scanned.size(); ++k) {
                const std::size_t nl = std::min(scanned.find('\n', from), scanned.size());
                const std::string_view prefix_line = lines_[std::min(li_ + k, end - 1)];
                out_ += prefix_line.substr(0, indent_of(prefix_line) + 1);
                out_ += std::string_view(scanned).substr(from, nl - from);
                if (prefix_line.ends_with('\r')) out_ += '\r';
                out_ += '\n';
                from = nl + 1;
            }
        }
        li_ = end;
        i_ = 0;
        expect_key_ = true;
        first_on_line_ = true;
    }

    void quoted_value(std::string_view quoted) {
        const char q = quoted.front();
        const std::string_view inner = quoted.substr(1, quoted.size() - 2);
        if (inner.find(':') == std::string_view::npos &&
            inner.find('=') == std::string_view::npos) {
            out_ += quoted;
            return;
        }
        const auto redacted = redacted_text(decode_quoted(inner, q));
        if (!redacted) {
            out_ += quoted;
            return;
        }
        out_ += q;
        for (const char ch : *redacted) {
            if (q == '\'') {
                out_ += ch == '\'' ? "''" : std::string(1, ch);
            } else if (ch == '"' || ch == '\\') {
                out_ += '\\';
                out_ += ch;
            } else if (ch == '\n') {
                out_ += "\\n";
            } else if (ch == '\r') {
                out_ += "\\r";
            } else if (ch == '\t') {
                out_ += "\\t";
            } else if (static_cast<unsigned char>(ch) < 0x20) {
                static constexpr char kHex[] = "0123456789abcdef";
                out_ += "\\u00";
                out_ += kHex[(ch >> 4) & 0xF];
                out_ += kHex[ch & 0xF];
            } else {
                out_ += ch;
            }
        }
        out_ += q;
    }

    // Blanks and list markers, then a key when one stands here.
    void key_position(std::string_view line) {
        expect_key_ = false;
        std::size_t j = i_;
        for (;;) {
            while (j < line.size() && is_blank(line[j])) ++j;
            if (j < line.size() && line[j] == '-' &&
                (j + 1 == line.size() || is_blank(line[j + 1]) || line[j + 1] == '\r')) {
                ++j;
                continue;
            }
            break;
        }
        out_.append(line.substr(i_, j - i_));
        i_ = j;
        node_start_ = true;
        if (i_ >= line.size() || line[i_] == '#') return;
        const auto k = key_at(line, i_);
        if (!k) return;
        // Outside a flow collection the value may go on over the lines indented deeper than
        // the key (a key that is not first on its line: deeper than the line).
        const bool block = depth_ == 0;
        const std::size_t key_column = first_on_line_ ? i_ : indent_of(line);
        first_on_line_ = false;
        out_.append(line.substr(i_, k->value_start - i_));
        i_ = k->value_start;
        if (!is_secret_key(k->key)) return;
        node_start_ = false;
        if (line[i_ - 1] == ':') out_ += ' ';
        out_ += '"';
        out_ += kRedacted;
        out_ += '"';
        redact_value(block, key_column);
    }

    // The value of a secret key from the current position, its marker already written.
    void redact_value(bool block, std::size_t key_column) {
        std::string_view line = lines_[li_];
        const char first = i_ < line.size() ? line[i_] : '\0';
        if (!block && (first == '\0' || first == '\r' || first == '#')) {
            // In a flow collection the value may stand on a later line.
            std::size_t l = li_ + 1;
            while (l < lines_.size() &&
                   (blank(lines_[l]) || lines_[l].substr(indent_of(lines_[l])).starts_with('#')))
                ++l;
            if (l >= lines_.size() || depth_ == 0) {
                drop_rest_of_line();
                return;
            }
            li_ = l;
            i_ = indent_of(lines_[l]);
            line = lines_[li_];
            first_on_line_ = false;
            if (line[i_] == ',' || line[i_] == '}' || line[i_] == ']') return;  // no value
            redact_value(false, key_column);
            return;
        }
        if (first == '"' || first == '\'' || first == '{' || first == '[') {
            const Pos end = skip_value(lines_, {li_, i_});
            if (end.line >= lines_.size()) {
                li_ = lines_.size();
                out_ += '\n';
                return;
            }
            if (end.line != li_) first_on_line_ = false;
            li_ = end.line;
            i_ = end.col;
            // A comment after the value goes with it.
            const std::string_view rest = lines_[li_].substr(i_);
            if (rest.substr(indent_of(rest)).starts_with('#')) drop_rest_of_line();
            if (block) pending_ = Block{key_column, false};
            return;
        }
        if (block) {
            drop_rest_of_line();
            const bool on_next_lines = first == '\0' || first == '\r' || first == '#' ||
                                       first == '|' || first == '>' || first == '&' || first == '!';
            pending_ = Block{key_column, on_next_lines};
            return;
        }
        if (depth_ == 0) {
            drop_rest_of_line();
            return;
        }
        i_ = plain_end_in_flow(line, i_);
    }

    void drop_rest_of_line() {
        const std::string_view line = lines_[li_];
        if (line.ends_with('\r') && i_ < line.size()) out_ += '\r';
        i_ = line.size();
    }

    void end_line() {
        out_ += '\n';
        std::size_t next = li_ + 1;
        if (pending_) {
            const Block b = *pending_;
            pending_.reset();
            // Lines indented deeper than the key belong to its value: block scalars, nested
            // mappings and lists, continued plain scalars.
            const auto belongs = [&](std::string_view l) {
                const std::size_t at = indent_of(l);
                if (at > b.key_column) return true;
                // A list may stand at its key's own indentation.
                return b.on_next_lines && at == b.key_column && l.substr(at).starts_with('-') &&
                       (l.size() == at + 1 || l[at + 1] == ' ' || l[at + 1] == '\t' ||
                        l[at + 1] == '\r');
            };
            while (next < lines_.size() && (blank(lines_[next]) || belongs(lines_[next]))) {
                if (blank(lines_[next])) {
                    std::size_t ahead = next;
                    while (ahead < lines_.size() && blank(lines_[ahead])) ++ahead;
                    if (ahead >= lines_.size() || !belongs(lines_[ahead])) break;
                }
                ++next;
            }
        }
        li_ = next;
        i_ = 0;
        expect_key_ = true;
        first_on_line_ = true;
        // A flow collection never closed (the file does not parse, after all): a line no
        // deeper than the one that opened it, and not closing it, is block context again, so
        // that a block value under a secret key there is taken whole.
        if (depth_ > 0 && li_ < lines_.size() && !blank(lines_[li_])) {
            const std::string_view l = lines_[li_];
            const std::size_t at = indent_of(l);
            if (at <= flow_indent_ && l[at] != '}' && l[at] != ']' && l[at] != ',') depth_ = 0;
        }
    }

    struct Block {
        std::size_t key_column;
        bool on_next_lines;
    };

    std::vector<std::string_view> lines_;
    bool in_comment_;
    std::string out_;
    std::size_t li_ = 0;
    std::size_t i_ = 0;
    int depth_ = 0;
    std::size_t flow_indent_ = 0;
    bool expect_key_ = true;
    bool first_on_line_ = true;
    bool node_start_ = true;
    std::optional<Block> pending_;
};

}  // namespace

bool is_secret_key(std::string_view key) {
    const std::string k = normalised(key);
    for (auto exact : kSecretExactKeys)
        if (k == exact) return true;
    bool named = false;
    for (auto word : kSecretKeyWords) named = named || k.find(word) != std::string::npos;
    if (!named) return false;
    for (auto exception : kSecretKeyExceptions)
        if (k == exception) return false;
    for (auto place : kSecretKeyPlaceWords)
        if (k.ends_with(place)) return false;
    return true;
}

std::string redact_secret_assignments(std::string_view text) {
    return redact_assignments(text, false);
}

std::string redact_secret_query(std::string_view text) {
    return redact_assignments(text, true);
}

std::optional<std::string> redact_yaml_structure(const std::string& text) {
    // Read as the agent reads its own files: one document; a repeated key is the reader's
    // concern only in the mappings it reads, so here every copy is kept and judged.
    if (!rmm_base::yaml::check_bounded(text)) return std::nullopt;
    try {
        std::vector<YAML::Node> docs = YAML::LoadAll(text);
        if (docs.size() != 1) return std::nullopt;
        YAML::Node doc = docs.front();
        walk_yaml(doc, 0);
        YAML::Emitter out;
        out << doc;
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

void redact_json_structure(nlohmann::json& value) {
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (is_secret_key(it.key())) {
                it.value() = std::string(kRedacted);
            } else {
                redact_json_structure(it.value());
            }
        }
    } else if (value.is_array()) {
        for (auto& v : value) redact_json_structure(v);
    } else if (value.is_string()) {
        if (auto redacted = redacted_text(value.get_ref<const std::string&>())) value = *redacted;
    }
}

std::string redact_secret_lines(std::string_view text) {
    std::string out = redact_secret_assignments(LineScan(text, false).run());
    if (!text.empty() && !text.ends_with('\n') && !out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

}  // namespace rmm_diagnostic::redaction
