// An oracle for the bundle's redaction of the agent's own files, shared by the property tests:
// YAML documents (block and flow mappings, lists, sets, collection keys, anchors, aliases, merges,
// tags, comments, block scalars) with a marker at every key and value, the settings of the file's
// table among them. The only markers left are the scalars at a setting's path (items at a list
// setting) and the keys written directly in a mapping the table's paths pass through; the file
// written again parses and no mapping holds a key twice. The same file made unparseable goes
// through the line form: only those keys may stay.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <map>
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
};

class YamlGenerator {
  public:
    YamlGenerator(Choices& c, const FileTable& table, FileCase& out)
        : c_(c), table_(table), out_(out) {}

    void document() {
        block_mapping(0, std::vector<std::string>{}, true);
        // Aliases of scalars anchored above, as values and as merged mappings.
        for (const auto& [anchor, kept] : scalar_anchors_)
            if (c_.one_in(2)) {
                const std::string key = out_.markers.make();
                out_.kept_keys.insert(key);  // a top-level key
                t() += key + ": *" + anchor + "\n";
                if (!kept) continue;
                // The anchored scalar is no setting here: wherever one of its places is not, its
                // value goes.
                unkeep_anchor(anchor);
            }
        for (const auto& anchor : map_anchors_)
            if (c_.one_in(2)) {
                const std::string key = out_.markers.make();
                out_.kept_keys.insert(key);
                t() += key + ":\n  <<: *" + anchor + "\n  " + out_.markers.make() + ": " +
                       out_.markers.make() + "\n";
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
    // keys of one mapping may then read alike).
    std::string other_key(const std::string& m) {
        switch (c_.below(6)) {
            case 0:
                return "token=" + m;
            case 1:
                return "Bearer " + m;
            default:
                return m;
        }
    }

    // A scalar value as YAML may write it, the marker inside.
    std::string scalar(const std::string& m, std::size_t at, bool flow) {
        switch (c_.below(flow ? 5 : 8)) {
            case 0:
                return "\"" + m + " \\\" x\"";
            case 1:
                return "'" + m + " it''s'";
            case 2:
                return "!!str " + m;
            case 3:
                return "!mine" + out_.markers.make() + " " + m;
            case 5:
                return "|\n" + indent(at + 2) + m + "\n" + indent(at + 2) + "more";
            case 6:
                return m + " # " + out_.markers.make();
            case 7:
                return ">-\n" + indent(at + 2) + m;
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
            if (c_.one_in(8)) t() += indent(at) + "# " + out_.markers.make() + "\n";
            std::vector<std::string> below = path;
            below.push_back(key);
            t() += indent(at) + key + ":";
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
                    t() += " " + scalar(m, at, false) + "\n";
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
                t() += " " + flow_mapping(path, reached && keeps_keys(path)) + "\n";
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

    std::string flow_mapping(const std::vector<std::string>& path, bool keeps) {
        std::string s = "{";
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
            if (!first) s += ", ";
            first = false;
            std::vector<std::string> below = path;
            below.push_back(key);
            s += key + ": ";
            const bool setting = keeps && is_setting(below);
            if (keeps && keeps_keys(below) && !setting && path.size() < 5) {
                s += flow_mapping(below, true);
            } else if (c_.one_in(4) && path.size() < 5) {
                s += flow_mapping(below, false);
            } else {
                const std::string m = out_.markers.make();
                if (setting) out_.kept_values.insert(m);
                s += scalar(m, 0, true);
            }
        }
        return s + "}";
    }

    void unkeep_anchor(const std::string& anchor) {
        auto it = anchored_.find(anchor);
        if (it != anchored_.end()) out_.kept_values.erase(it->second);
    }

    Choices& c_;
    const FileTable& table_;
    FileCase& out_;
    std::size_t anchors_ = 0;
    std::vector<std::pair<std::string, bool>> scalar_anchors_;
    std::vector<std::string> map_anchors_;
    std::map<std::string, std::string> anchored_;
};

inline FileCase generate_file(Choices& c, const FileTable& table) {
    FileCase out;
    YamlGenerator(c, table, out).document();
    return out;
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
