#include "rmm_diagnostic/secret_keys.hpp"

#include <yaml-cpp/yaml.h>

#include <rmm_base/yaml.hpp>

namespace rmm_diagnostic::redaction {

namespace {

// Deeper documents are left to the line form.
constexpr int kMaxDepth = 128;

struct TooDeep {};

std::string normalised(std::string_view key) {
    std::string out;
    out.reserve(key.size());
    for (char c : key) {
        if (c == '_' || c == '-' || c == '.' || c == ' ' || c == '\t') continue;
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        out += c;
    }
    return out;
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
    }
}

std::size_t indent_of(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    return i;
}

bool blank(std::string_view line) {
    return indent_of(line) == line.size() || line.substr(indent_of(line)) == "\r";
}

// A line "indent [- ...]key: value" or with the key quoted: where the key starts, the key,
// and where its value starts (after the colon and its blanks); none for other lines.
struct KeyLine {
    std::size_t key_column = 0;
    std::string key;
    std::size_t value_start = 0;
};

std::optional<KeyLine> key_line(std::string_view line) {
    std::size_t i = indent_of(line);
    while (i + 1 < line.size() && line[i] == '-' && (line[i + 1] == ' ' || line[i + 1] == '\t')) {
        i += 2;
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    }
    if (i < line.size() && (line[i] == '{' || line[i] == ',')) ++i;  // {key: … or ,key: …
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    KeyLine k;
    k.key_column = i;
    std::size_t end;
    if (i < line.size() && (line[i] == '"' || line[i] == '\'')) {
        const char q = line[i];
        end = line.find(q, i + 1);
        if (end == std::string_view::npos) return std::nullopt;
        k.key = std::string(line.substr(i + 1, end - i - 1));
        ++end;
    } else {
        end = i;
        while (end < line.size() && line[end] != ':' && line[end] != ' ' && line[end] != '\t' &&
               line[end] != '=' && line[end] != '#')
            ++end;
        k.key = std::string(line.substr(i, end - i));
    }
    while (end < line.size() && (line[end] == ' ' || line[end] == '\t')) ++end;
    if (end >= line.size() || line[end] != ':' || k.key.empty()) return std::nullopt;
    ++end;
    if (end < line.size() && line[end] != ' ' && line[end] != '\t' && line[end] != '\r')
        return std::nullopt;  // "a:b" is a plain scalar, not a key
    while (end < line.size() && (line[end] == ' ' || line[end] == '\t')) ++end;
    k.value_start = end;
    return k;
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

// From (line, column), past a quoted scalar or a flow collection that may run over several
// lines: the line and column just after its end (the end of the text when it never closes).
std::pair<std::size_t, std::size_t> skip_value(const std::vector<std::string_view>& lines,
                                               std::size_t li, std::size_t col) {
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

}  // namespace

bool is_secret_key(std::string_view key) {
    const std::string k = normalised(key);
    for (auto exact : kSecretExactKeys)
        if (k == exact) return true;
    for (auto word : kSecretKeyWords)
        if (k.size() >= word.size() && k.compare(k.size() - word.size(), word.size(), word) == 0)
            return true;
    return false;
}

std::optional<std::string> redact_yaml_structure(const std::string& text) {
    try {
        auto doc = rmm_base::yaml::single_document(text);
        if (!doc) return std::nullopt;
        walk_yaml(*doc, 0);
        YAML::Emitter out;
        out << *doc;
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
    }
}

std::string redact_secret_lines(std::string_view text) {
    const std::vector<std::string_view> lines = split_lines(text);
    std::string out;
    out.reserve(text.size());
    const std::string marker = "\"" + std::string(kRedacted) + "\"";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        const auto k = key_line(line);
        if (!k || !is_secret_key(k->key)) {
            out += line;
            out += '\n';
            continue;
        }
        out += line.substr(0, k->value_start);
        if (line[k->value_start - 1] == ':') out += ' ';  // the value stood on the next lines
        out += marker;
        std::size_t next = i + 1;
        const char first = k->value_start < line.size() ? line[k->value_start] : '\0';
        if (first == '"' || first == '\'' || first == '{' || first == '[') {
            const auto [end_line, end_col] = skip_value(lines, i, k->value_start);
            if (end_line >= lines.size()) {
                out += '\n';
                break;
            }
            // What follows the value on its last line (a comma, a closing bracket) stays.
            std::string_view rest = lines[end_line].substr(end_col);
            const std::size_t comment = rest.find(" #");
            if (comment != std::string_view::npos) rest = rest.substr(0, comment);
            out += rest;
            next = end_line + 1;
        } else if (line.ends_with('\r')) {
            out += '\r';
        }
        out += '\n';
        // Lines indented deeper than the key belong to its value: block scalars, nested
        // mappings and lists, continued plain scalars.
        const bool on_next_lines = first == '\0' || first == '\r' || first == '#' || first == '|' ||
                                   first == '>' || first == '&' || first == '!';
        const auto belongs = [&](std::string_view l) {
            const std::size_t at = indent_of(l);
            if (at > k->key_column) return true;
            // A list may stand at its key's own indentation.
            return on_next_lines && at == k->key_column && l.substr(at).starts_with('-') &&
                   (l.size() == at + 1 || l[at + 1] == ' ' || l[at + 1] == '\t' ||
                    l[at + 1] == '\r');
        };
        while (next < lines.size() && (blank(lines[next]) || belongs(lines[next]))) {
            if (blank(lines[next])) {
                std::size_t ahead = next;
                while (ahead < lines.size() && blank(lines[ahead])) ++ahead;
                if (ahead >= lines.size() || !belongs(lines[ahead])) break;
            }
            ++next;
        }
        i = next - 1;
    }
    if (!text.empty() && !text.ends_with('\n') && !out.empty()) out.pop_back();
    return out;
}

}  // namespace rmm_diagnostic::redaction
