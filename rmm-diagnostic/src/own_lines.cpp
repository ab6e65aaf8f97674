// The agent's own files line by line, for a file that does not parse: every value of every line
// replaced, every comment's text, the keys renamed but where the chain of keys that indentation
// gives passes through a mapping the settings' paths pass (settings_paths.hpp); the structure
// (indentation, markers, brackets, standard tags) kept. A file that parses goes through its
// structure instead (own_structure.cpp); what the line form leaves is judged by the pipeline's
// rules after it.
#include "rmm_diagnostic/own_files.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "quoted.hpp"
#include "rmm_diagnostic/secret_keys.hpp"
#include "settings_paths.hpp"

namespace rmm_diagnostic::redaction {

namespace {

std::size_t indent_of(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size() && is_blank(line[i])) ++i;
    return i;
}

// A block indicator at `at`: a list item's, a complex key's or its value's marker ("- ", "? ",
// ": "), which no plain scalar begins with.
bool is_marker(std::string_view s, std::size_t at) {
    return (s[at] == '-' || s[at] == '?' || s[at] == ':') &&
           (at + 1 == s.size() || is_blank(s[at + 1]));
}

// A document marker ("---", "...") beginning the line.
bool is_document_marker(std::string_view s) {
    return (s.starts_with("---") || s.starts_with("...")) && (s.size() == 3 || is_blank(s[3]));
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
        if (is_marker(line, at)) return std::nullopt;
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

// Reads an own file line by line. Each line goes through these steps:
//  1. line(): a blank line stays as it is; a line that goes on with a quoted text opened before
//     (continued_quote()) or with a block value (a block scalar, a scalar over lines) is that
//     value's; a comment line keeps its "#" alone; any other line is read as nodes.
//  2. nodes(): the tokens of a line left to right: blanks as they are, a comment after them, a
//     token of an open flow collection (flow_token()); at a node's start its structure
//     (structure(): a list item's or complex key's marker, a document marker, a key), then its
//     value (value()); whatever follows a complete value is replaced.
//  3. keys: a key stays where the chain of keys that indentation gives (levels_) passes through
//     a mapping a setting's path passes (keeps_keys()); in a flow collection the chain goes on in
//     its frames. Every other key gets a name of its own. The anchors and tags written before a
//     key go as on a value (property()), and so does an alias written as a key, under which no
//     key stays.
class ValueLines {
  public:
    ValueLines(std::string& out, ReadableKeys settings) : out_(out), settings_(settings) {}

    // One line, without its line break and carriage return.
    void line(std::string_view body, LineState& st) {
        const std::size_t at = indent_of(body);
        out_ += body.substr(0, at);
        if (at == body.size()) return;
        if (st.quote != 0) {
            continued_quote(body, at, st);
            return;
        }
        if (st.frames.empty() && st.continued && at > *st.continued) {
            out_ += kRedacted;  // a block value goes on
            return;
        }
        if (body[at] == '#') {
            out_ += '#';
            comment_text(body.substr(at + 1));
            return;
        }
        // A flow collection never closed: a line no deeper than the one that opened it is block
        // context again, but where the collection awaits its next entry (after its bracket or a
        // comma) and the line is no list item, as the YAML reader goes on with it whatever the
        // line's indentation (a flow mapping as the document, its entries at the first column).
        // A document marker ends it.
        if (!st.frames.empty() && at <= st.flow_indent && body[at] != '}' && body[at] != ']' &&
            body[at] != ',' &&
            (!st.expect_key || (body[at] == '-' && is_marker(body, at)) ||
             (at == 0 && is_document_marker(body))))
            st.frames.clear();
        st.continued.reset();
        nodes(body, at, st, Node{Block::Start, at});
    }

  private:
    enum class Block { Start, Value, Done };

    // Where a line's reading of a node stands, and the column the node starts at.
    struct Node {
        Block state = Block::Start;
        std::size_t column = 0;
    };

    // The rest of a quoted text opened on an earlier line: replaced up to its closing quote (as
    // the YAML reader takes it, whatever the lines' indentation); what follows is the rest of its
    // node.
    void continued_quote(std::string_view s, std::size_t at, LineState& st) {
        out_ += kRedacted;
        const auto close = closing_quote_of(s, at, st.quote, s.size(), false);
        if (!close) return;
        out_ += st.quote;
        st.quote = 0;
        st.expect_key = false;
        nodes(s, *close, st, Node{Block::Done, *close});
    }

    // The tokens of a line from `pos`.
    void nodes(std::string_view s, std::size_t pos, LineState& st, Node node) {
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
                    node.state = Block::Done;
                    st.continued = st.flow_column;
                }
                continue;
            }
            if (node.state == Block::Start) {
                if (const auto next = structure(s, pos, node)) {
                    pos = *next;
                    continue;
                }
                node.state = Block::Value;
            }
            if (c == '}' || c == ']' || c == ',') {
                out_ += c;  // a stray bracket or comma
                ++pos;
                continue;
            }
            if (node.state == Block::Value) {
                const auto next = value(s, pos, st, node);
                if (!next) return;  // a quoted text goes on over the next lines
                pos = *next;
                continue;
            }
            // Whatever follows a complete value on its line.
            pos = plain_end(s, pos, false);
            redacted_plain();
        }
    }

    // At a node's start: a list item's or complex key's marker, a document marker, or a key (its
    // level opened, the levels it ends closed); the position after it. None when the node starts
    // with its value.
    std::optional<std::size_t> structure(std::string_view s, std::size_t pos, Node& node) {
        const char c = s[pos];
        const bool marker = pos + 1 == s.size() || is_blank(s[pos + 1]);
        if ((c == '-' || c == '?') && marker) {
            close_levels(pos, c == '-');
            levels_.push_back(Level{pos, true, {}});
            out_ += c;
            node.column = pos;
            return pos + 1;
        }
        if (c == ':' && marker) {
            // The value of a key written after "? ".
            close_levels(pos, false);
            levels_.push_back(Level{pos, true, {}});
            out_ += c;
            node.column = pos;
            node.state = Block::Value;
            return pos + 1;
        }
        if (pos == 0 && is_document_marker(s)) {
            levels_.clear();  // another document
            out_ += s.substr(0, 3);
            node.state = Block::Value;
            return 3;
        }
        close_levels(pos, false);
        if (is_flow_punctuation(c)) return std::nullopt;
        // The anchors and tags before a key are the key's; none before a value.
        std::size_t at = pos;
        while (at < s.size() && (s[at] == '&' || s[at] == '!')) {
            at = word_end(s, at, false);
            while (at < s.size() && is_blank(s[at])) ++at;
        }
        if (at == s.size()) return std::nullopt;
        const auto k = key_at(s, at);
        if (!k) return std::nullopt;
        for (std::size_t i = pos; i < at;) {
            const std::size_t end = word_end(s, i, false);
            property(s.substr(i, end - i));
            for (i = end; i < at && is_blank(s[i]); ++i) out_ += s[i];
        }
        if (s[at] == '*') {
            // An alias as a key: what it names is unknown here, so no key below it stays.
            alias_key(s, at, *k);
            levels_.push_back(Level{pos, true, {}});
        } else {
            // A key stays where the settings' paths pass through its mapping.
            const auto path = key_path();
            key(s, at, *k, path && keeps_keys(settings_, *path));
            levels_.push_back(Level{pos, false, key_text(s.substr(at, k->end - at))});
        }
        node.column = pos;
        node.state = Block::Value;
        return k->value_start;
    }

    // A node's value, or its first part: a property (an anchor, a tag, an alias), a flow
    // collection's opening, a block scalar's header, a quoted or plain scalar; the position
    // after it. None when a quoted text goes on over the next lines.
    std::optional<std::size_t> value(std::string_view s, std::size_t pos, LineState& st,
                                     Node& node) {
        const char c = s[pos];
        if (c == '&' || c == '!' || c == '*') {
            const std::size_t end = word_end(s, pos, false);
            property(s.substr(pos, end - pos));
            if (c == '*') node.state = Block::Done;
            return end;
        }
        if (c == '{' || c == '[') {
            out_ += c;
            st.frames.assign(1, block_frame(c));
            st.flow_indent = indent_of(s);
            st.flow_column = node.column;
            st.expect_key = true;
            return pos + 1;
        }
        // A scalar: the lines deeper than its node go on with it.
        node.state = Block::Done;
        st.continued = node.column;
        if ((c == '|' || c == '>') && block_header(s.substr(pos, word_end(s, pos, false) - pos))) {
            const std::size_t end = word_end(s, pos, false);
            out_ += s.substr(pos, end - pos);
            return end;
        }
        if (c == '"' || c == '\'') return quoted(s, pos, st);
        const std::size_t end = plain_end(s, pos, false);
        redacted_plain();
        return end;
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

    // A quoted scalar at `pos`, replaced; the position after its closing quote, none when it goes
    // on over the next lines.
    std::optional<std::size_t> quoted(std::string_view s, std::size_t pos, LineState& st) {
        const char q = s[pos];
        out_ += q;
        out_ += kRedacted;
        if (auto close = quoted_end(s, pos)) {
            out_ += q;
            return *close;
        }
        st.quote = q;
        return std::nullopt;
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

    // An alias written as a key: its name goes as on a value.
    void alias_key(std::string_view s, std::size_t at, const KeyAt& k) {
        property(s.substr(at, k.end - at));
        out_ += s.substr(k.end, k.value_start - k.end);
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
            if (c == '&' || c == '!') {
                // A key's anchor or tag, or a value's: a key may follow still.
                const std::size_t end = word_end(s, pos, true);
                property(s.substr(pos, end - pos));
                return end;
            }
            st.expect_key = false;
            if (auto k = key_at(s, pos)) {
                Frame& frame = st.frames.back();
                if (c == '*') {
                    alias_key(s, pos, *k);
                    frame.value_of.reset();
                } else {
                    key(s, pos, *k, frame.keeps);
                    frame.value_of = key_text(s.substr(pos, k->end - pos));
                }
                return k->value_start;
            }
        }
        if (c == '&' || c == '!' || c == '*') {
            const std::size_t end = word_end(s, pos, true);
            property(s.substr(pos, end - pos));
            return end;
        }
        if (c == '"' || c == '\'') return quoted(s, pos, st).value_or(s.size());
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
