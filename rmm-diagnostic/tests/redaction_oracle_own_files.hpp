// An oracle for the bundle's redaction of the agent's own files, shared by the property tests:
// YAML files of one or more documents (block mappings, or a flow mapping as the document), with
// lists, sets, collection keys, anchors, aliases, merges, tags, comments, block scalars, quoted
// scalars over several lines, flow mappings over several lines (their entries as deep as the
// line that opens them, too), keys quoted and behind properties (anchors, tags of the file's own,
// standard tags) and aliases written as keys, with a marker at every key and value and in the
// names of own tags and of keys' anchors, the settings of the file's table among them. The only
// markers left are the scalars at a setting's path (items at a list setting) and the keys written
// directly in a mapping the table's paths pass through; the file written again parses and no
// mapping holds a key twice. The same file made unparseable (a first line, or a line between two
// top-level entries, that does not parse) goes through the line form: only those keys may stay.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "redaction_oracle.hpp"

namespace redaction_oracle {

// --- the agent's own files --------------------------------------------------------------------

// One of the agent's files as its reader takes it.
struct FileTable {
    std::vector<std::string> values;
    std::vector<std::string> lists;
};

struct FileCase {
    std::string text;
    Markers markers;
    std::set<std::string> kept_keys;    // keys written directly in a mapping the paths pass through
    std::set<std::string> kept_values;  // scalars at a setting (items at a list setting)
    // Where a top-level entry of a block mapping starts, but the first of its document: a line
    // put there stands between two top-level entries.
    std::vector<std::size_t> entries;
};

class YamlGenerator {
  public:
    YamlGenerator(Choices& c, const FileTable& table, FileCase& out)
        : c_(c), table_(table), out_(out) {}

    // One document, or several after "---" (now and then ended by "...").
    void file() {
        const std::size_t docs = c_.one_in(3) ? 2 + c_.below(2) : 1;
        for (std::size_t d = 0; d < docs; ++d) {
            const bool marked = d > 0 || c_.one_in(4);
            if (marked) t() += "---";
            if (c_.one_in(5)) {
                // A flow mapping as the document, on the marker's line or the next.
                if (marked) t() += c_.one_in(2) ? " " : "\n";
                if (c_.one_in(4)) t() += "!!map ";
                t() += flow_mapping({}, true, 0, c_.one_in(3)) + "\n";
            } else {
                if (marked) t() += "\n";
                document();
            }
            if (d + 1 < docs && c_.one_in(4)) t() += "...\n";
        }
    }

  private:
    std::string& t() { return out_.text; }

    static std::string indent(std::size_t n) { return std::string(n, ' '); }

    static std::string joined(const std::vector<std::string>& path) {
        std::string s;
        for (const auto& k : path) s += (s.empty() ? "" : ".") + k;
        return s;
    }

    // A block mapping as the document, then aliases of what it anchored.
    void document() {
        scalar_anchors_.clear();
        map_anchors_.clear();
        key_anchors_.clear();
        top_keys_.clear();
        entries_ = 0;
        block_mapping(0, std::vector<std::string>{}, true);
        // Aliases of scalars anchored above, as values and as merged mappings.
        for (const auto& [anchor, kept] : scalar_anchors_)
            if (c_.one_in(2)) {
                const std::string key = top_level_key();
                t() += key + ": *" + anchor + "\n";
                if (!kept) continue;
                // The anchored scalar is no setting here: wherever one of its places is not, its
                // value goes.
                unkeep_anchor(anchor);
            }
        for (const auto& anchor : map_anchors_)
            if (c_.one_in(2)) {
                const std::string key = top_level_key();
                t() += key + ":\n  <<: *" + anchor + "\n  " + out_.markers.make() + ": " +
                       out_.markers.make() + "\n";
            }
        // Aliases of keys anchored above: as a value, and as a key (at the top level where no key
        // there reads the same, so that no mapping holds it twice; else in a mapping below).
        for (const auto& [anchor, key] : key_anchors_) {
            switch (c_.below(3)) {
                case 0:
                    t() += top_level_key() + ": *" + anchor + "\n";
                    break;
                case 1:
                    if (key.top || !top_keys_.insert(key.text).second) {
                        t() += top_level_key() + ":\n  *" + anchor + " : " + out_.markers.make() +
                               "\n";
                    } else {
                        entry();
                        t() += "*" + anchor + " : " + out_.markers.make() + "\n";
                    }
                    break;
                default:
                    break;
            }
        }
    }

    // A top-level entry starts here.
    void entry() {
        if (entries_++ > 0) out_.entries.push_back(t().size());
    }

    // A key of the top level, which stays.
    std::string top_level_key() {
        entry();
        const std::string key = out_.markers.make();
        out_.kept_keys.insert(key);
        return key;
    }

    // Whether the keys of the mapping at the path stay: a setting's path passes through it.
    bool keeps_keys(const std::vector<std::string>& path) const {
        const std::string p = joined(path);
        return std::any_of(table_.values.begin(), table_.values.end(), [&](const std::string& v) {
            return p.empty() || (v.size() > p.size() && v.starts_with(p) && v[p.size()] == '.');
        });
    }
    bool is_setting(const std::vector<std::string>& path) const {
        return std::find(table_.values.begin(), table_.values.end(), joined(path)) !=
               table_.values.end();
    }
    bool is_list(const std::vector<std::string>& path) const {
        return std::find(table_.lists.begin(), table_.lists.end(), joined(path)) !=
               table_.lists.end();
    }
    // The next keys of the settings' paths below the path.
    std::vector<std::string> next_keys(const std::vector<std::string>& path) const {
        std::vector<std::string> out;
        const std::string p = joined(path);
        for (const auto& v : table_.values) {
            if (!p.empty() && !(v.size() > p.size() && v.starts_with(p) && v[p.size()] == '.'))
                continue;
            const std::string rest = p.empty() ? v : v.substr(p.size() + 1);
            const std::string key = rest.substr(0, rest.find('.'));
            if (std::find(out.begin(), out.end(), key) == out.end()) out.push_back(key);
        }
        return out;
    }

    // A key that is no setting: a marker, or one written in a form the rules change (two such
    // keys of one mapping may then read alike), or one quoted with an escape in it.
    std::string other_key(const std::string& m) {
        switch (c_.below(8)) {
            case 0:
                return "token=" + m;
            case 1:
                return "Bearer " + m;
            case 2:
                return "\"" + m + " \\\" x\"";
            case 3:
                return "'" + m + " it''s'";
            default:
                return m;
        }
    }

    // A key as the file writes it: plain or quoted (the key `text`, quoted already or else as
    // the reader takes it), now and then behind a property: an anchor (aliased later), a tag of
    // the file's own, a standard tag. `top`: the key stands at the top level.
    std::string written_key(const std::string& text, bool top) {
        std::string s;
        switch (c_.below(10)) {
            case 0: {
                const std::string anchor = out_.markers.make();
                key_anchors_.emplace_back(anchor, AnchoredKey{text, top});
                s = "&" + anchor + " ";
                break;
            }
            case 1:
                s = "!own" + out_.markers.make() + " ";
                break;
            case 2:
                s = "!!str ";
                break;
            default:
                break;
        }
        if (text.starts_with('"') || text.starts_with('\'')) return s + text;
        switch (c_.below(6)) {
            case 0:
                return s + "\"" + text + "\"";
            case 1:
                return s + "'" + text + "'";
            default:
                return s + text;
        }
    }

    // A scalar value as YAML may write it, the marker inside; its lines after the first (a
    // quoted scalar over lines) indented by `more`. Markers it adds stay where `setting`.
    std::string scalar(const std::string& m, std::size_t more, bool flow, bool setting) {
        const auto part = [&] {
            const std::string n = out_.markers.make();
            if (setting) out_.kept_values.insert(n);
            return n;
        };
        switch (c_.below(flow ? 7 : 10)) {
            case 0:
                return "\"" + m + " \\\" x\"";
            case 1:
                return "'" + m + " it''s'";
            case 2:
                return "!!str " + m;
            case 3:
                return "!mine" + out_.markers.make() + " " + m;
            case 5:  // over lines: an escaped quote, a key, a comment, a blank line
                return "\"" + m + " \\\"\n" + indent(more) + part() + ": x # y\n\n" + indent(more) +
                       "end\"";
            case 6:  // over lines: a doubled quote, a list item
                return "'" + m + " it''s\n" + indent(more) + "- " + part() + " '' #\n" +
                       indent(more) + "end'";
            case 7:
                return "|\n" + indent(more) + m + "\n" + indent(more) + "more";
            case 8:
                return m + " # " + out_.markers.make();
            case 9:
                return ">-\n" + indent(more) + m;
            default:
                return m;
        }
    }

    // A block mapping at the column, its path; `keys`: reached through mapping keys alone.
    void block_mapping(std::size_t at, std::vector<std::string> path, bool reached_by_keys) {
        const bool keeps = reached_by_keys && keeps_keys(path);
        std::vector<std::string> keys = keeps ? next_keys(path) : std::vector<std::string>{};
        std::set<std::string> used;
        const std::size_t extra = c_.below(path.empty() ? 4 : 3);
        for (std::size_t i = 0; i < extra; ++i) keys.push_back("");
        // Settings first, then the others, shuffled a little.
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (c_.one_in(4) && !keys[i].empty() && path.size() > 1) continue;
            std::string key = keys[i];
            if (key.empty()) {
                const std::string m = out_.markers.make();
                if (keeps) out_.kept_keys.insert(m);
                key = other_key(m);
            }
            if (!used.insert(key).second) continue;
            if (path.empty()) {
                entry();
                top_keys_.insert(key);
            }
            if (c_.one_in(8)) t() += indent(at) + "# " + out_.markers.make() + "\n";
            std::vector<std::string> below = path;
            below.push_back(key);
            t() += indent(at) + written_key(key, path.empty()) + ":";
            member_value(at, below, reached_by_keys && keeps);
        }
    }

    void member_value(std::size_t at, const std::vector<std::string>& path, bool reached) {
        const bool setting = reached && is_setting(path);
        const bool list = setting && is_list(path);
        const bool deeper = reached && keeps_keys(path) && !setting;
        std::size_t kind = c_.below(10);
        // Mostly a mapping where the settings' paths go on; now and then a value that is not one.
        if (deeper && kind < 5 && !c_.one_in(3)) kind = 9;
        if (path.size() > 5) kind = 0;
        switch (kind) {
            case 0:
            case 1: {
                const std::string m = out_.markers.make();
                if (setting) out_.kept_values.insert(m);
                if (c_.one_in(6)) {
                    const std::string anchor = "a" + std::to_string(anchors_++);
                    scalar_anchors_.emplace_back(anchor, setting);
                    anchored_[anchor] = m;
                    t() += " &" + anchor + " " + m + "\n";
                } else {
                    t() += " " + scalar(m, at + 2, false, setting) + "\n";
                }
                break;
            }
            case 2: {  // a block list
                t() += "\n";
                const std::size_t items = 1 + c_.below(3);
                const std::size_t col = c_.one_in(2) ? at : at + 2;
                for (std::size_t i = 0; i < items; ++i) {
                    const std::string m = out_.markers.make();
                    if (c_.one_in(4)) {
                        t() += indent(col) + "- " + m + ": " + out_.markers.make() + "\n";
                    } else {
                        if (list) out_.kept_values.insert(m);
                        t() += indent(col) + "- " + m + "\n";
                    }
                }
                break;
            }
            case 3: {  // a flow list, a mapping in it
                const std::string first = out_.markers.make();
                const std::string key = out_.markers.make();
                const std::string value = out_.markers.make();
                const std::string last = out_.markers.make();
                if (list) out_.kept_values.insert({first, last});
                t() += " [" + first + ", {" + key + ": " + value + "}, " + last + "]\n";
                break;
            }
            case 4: {  // values written as keys
                switch (c_.below(5)) {
                    case 0: {
                        // A mapping of keys alone: where the settings' paths go on, its keys are
                        // keys there (a misspelt setting without a value); elsewhere values.
                        const std::string m = out_.markers.make();
                        if (reached && keeps_keys(path)) out_.kept_keys.insert(m);
                        t() += " {" + m + "}\n";
                        break;
                    }
                    case 1:
                        t() += " !!set {? " + out_.markers.make() + ", ? " + out_.markers.make() +
                               "}\n";
                        break;
                    case 2:
                        t() += " !!set\n" + indent(at + 2) + "? " + out_.markers.make() + "\n";
                        break;
                    case 3:
                        t() += " {{ " + out_.markers.make() + " }}\n";
                        break;
                    default:
                        t() += "\n" + indent(at + 2) + "? [" + out_.markers.make() + ", " +
                               out_.markers.make() + "]\n" + indent(at + 2) + ": " +
                               out_.markers.make() + "\n";
                        break;
                }
                break;
            }
            case 5: {  // a flow mapping, nested
                t() += " " + flow_mapping(path, reached && keeps_keys(path), at) + "\n";
                break;
            }
            case 6: {  // an anchored mapping, merged later
                const std::string anchor = "m" + std::to_string(anchors_++);
                map_anchors_.push_back(anchor);
                t() += " &" + anchor + "\n";
                block_mapping(at + 2, path, reached);
                break;
            }
            default: {  // a block mapping below
                t() += c_.one_in(5) ? " !!map\n" : "\n";
                block_mapping(at + 2, path, reached);
                break;
            }
        }
    }

    // A flow mapping at the path, its lines after the first (an entry may begin a line) indented
    // deeper than `at` or as deep (as the reader takes it); `spread`: an entry a line, the braces
    // on lines of their own.
    std::string flow_mapping(const std::vector<std::string>& path, bool keeps, std::size_t at,
                             bool spread = false) {
        const auto line = [&] { return "\n" + indent(c_.one_in(3) ? at : at + 2); };
        std::string s = spread ? "{" + line() : "{";
        std::vector<std::string> keys = keeps ? next_keys(path) : std::vector<std::string>{};
        keys.push_back("");
        if (c_.one_in(2)) keys.push_back("");
        bool first = true;
        std::set<std::string> used;
        for (auto key : keys) {
            if (key.empty()) {
                const std::string m = out_.markers.make();
                if (keeps) out_.kept_keys.insert(m);
                key = other_key(m);
            }
            if (!used.insert(key).second) continue;
            if (!first) s += "," + (spread || c_.one_in(3) ? line() : " ");
            first = false;
            std::vector<std::string> below = path;
            below.push_back(key);
            s += written_key(key, path.empty()) + ": ";
            const bool setting = keeps && is_setting(below);
            if (keeps && keeps_keys(below) && !setting && path.size() < 5) {
                s += flow_mapping(below, true, at);
            } else if (c_.one_in(4) && path.size() < 5) {
                s += flow_mapping(below, false, at);
            } else {
                const std::string m = out_.markers.make();
                if (setting) out_.kept_values.insert(m);
                s += scalar(m, at + 2, true, setting);
            }
        }
        return s + (spread ? "\n" + indent(at) + "}" : "}");
    }

    void unkeep_anchor(const std::string& anchor) {
        auto it = anchored_.find(anchor);
        if (it != anchored_.end()) out_.kept_values.erase(it->second);
    }

    Choices& c_;
    const FileTable& table_;
    FileCase& out_;
    std::size_t anchors_ = 0;
    std::size_t entries_ = 0;  // the top-level entries of the document so far
    std::vector<std::pair<std::string, bool>> scalar_anchors_;
    std::vector<std::string> map_anchors_;
    struct AnchoredKey {
        std::string text;  // as written, unquoted where it reads alike
        bool top = false;  // at the top level
    };
    std::vector<std::pair<std::string, AnchoredKey>> key_anchors_;
    std::set<std::string> top_keys_;  // the document's top-level keys, as written unquoted
    std::map<std::string, std::string> anchored_;
};

inline FileCase generate_file(Choices& c, const FileTable& table) {
    FileCase out;
    YamlGenerator(c, table, out).file();
    return out;
}

// Why the YAML text does not parse; none when it does.
inline std::optional<std::string> parse_error(const std::string& text) {
    try {
        YAML::LoadAll(text);
        return std::nullopt;
    } catch (const YAML::Exception& e) {
        return e.what();
    }
}

// Every key of every mapping of a YAML node is told apart from the others of its mapping.
inline bool keys_distinct(const YAML::Node& node) {
    if (node.IsMap()) {
        std::set<std::string> keys;
        for (const auto& it : node) {
            if (it.first.IsScalar() && !keys.insert(it.first.Scalar()).second) return false;
            if (!keys_distinct(it.first) || !keys_distinct(it.second)) return false;
        }
    } else if (node.IsSequence()) {
        for (const auto& item : node)
            if (!keys_distinct(item)) return false;
    }
    return true;
}

// What a redacted own file breaks of the oracle; nothing when it holds. `parsed`: the file was
// redacted through its structure (it parses), else line by line.
inline std::vector<std::string> check_file(const FileCase& c, const std::string& output,
                                           bool parsed) {
    std::vector<std::string> faults;
    for (const auto& m : c.markers.all()) {
        if (output.find(m) == std::string::npos) continue;
        const bool key = c.kept_keys.count(m) != 0;
        const bool value = parsed && c.kept_values.count(m) != 0;
        if (!key && !value) faults.push_back("in clear: " + m);
    }
    if (parsed) {
        try {
            for (const auto& doc : YAML::LoadAll(output))
                if (!keys_distinct(doc)) faults.push_back("a key twice in one mapping");
        } catch (const YAML::Exception& e) {
            faults.push_back(std::string("does not parse again: ") + e.what());
        }
    }
    return faults;
}

}  // namespace redaction_oracle
