// The agent's own files through their structure: a file that parses is walked node by node,
// every scalar replaced but the settings' (which the pipeline's rules judge, handed in as
// `kept`), every key renamed but the readable ones, and written again as a valid document. A
// file that does not parse is left to the line form (own_lines.cpp); which keys stay readable is
// told by the settings' paths (settings_paths.hpp).
#include "rmm_diagnostic/own_files.hpp"

#include <algorithm>
#include <optional>
#include <unordered_set>
#include <vector>

#include <yaml-cpp/yaml.h>

#include <rmm_base/yaml_guard.hpp>

#include "distinct_name.hpp"
#include "rmm_diagnostic/secret_keys.hpp"
#include "settings_paths.hpp"

namespace rmm_diagnostic::redaction {

namespace {

// Deeper documents are left to the line form.
constexpr int kMaxDepth = 128;

struct TooDeep {};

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

constexpr std::string_view kSetTag = "tag:yaml.org,2002:set";

// Where a node stands in its file: whether the keys of a mapping there stay readable, and
// whether the scalars there may (at a setting's path).
struct Place {
    bool keys = false;
    bool values = false;
};

// The walk through one file's structure: every scalar replaced but the settings, every key
// renamed but the readable ones. A node that aliases share is one node: redacted once, it is
// redacted wherever it stands. A scalar that aliases make a key in one place and a value, or
// another key, in another gets a name of its own where the text it got in one place could repeat
// another key of its mapping in the other.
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
            // The mapping's keys, read once one of them changes, so that it is told apart.
            std::optional<DistinctNames> taken;
            for (auto it = node.begin(); it != node.end(); ++it) {
                YAML::Node key = it->first;
                YAML::Node value = it->second;
                if (key.IsScalar() && keys) {
                    drop_own_tag(key);
                    const std::string name = key.Scalar();
                    const int at = key.Mark().pos;
                    // Replaced before where it stood as a value or another key: a name of its
                    // own, as its text may now repeat another key of this mapping.
                    if (replaced_.count(at) != 0)
                        key = new_name();
                    else
                        keep_key(key, node, taken);
                    keys_.insert(at);
                    if (key.Scalar() != name) replaced_.insert(at);
                    path_.push_back(name);
                    yaml(value, below(place), depth + 1);
                    path_.pop_back();
                } else {
                    // A key that is a value (or holds values, as a collection): nothing under
                    // it is a setting.
                    if (key.IsScalar()) {
                        drop_own_tag(key);
                        key = new_name();
                        keys_.insert(key.Mark().pos);
                        replaced_.insert(key.Mark().pos);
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
            const int at = node.Mark().pos;
            if (place.values && names_one_of(file_.values, path_)) {
                if (keep(node)) replaced_.insert(at);
            } else {
                // A key elsewhere, aliased here as a value: a name of its own, that its mapping's
                // keys stay apart.
                node = keys_.count(at) != 0 ? new_name() : std::string(kRedacted);
                replaced_.insert(at);
            }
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
    // What the rules leave of a setting's scalar; whether they changed it.
    bool keep(YAML::Node node) {
        if (!kept_) return false;
        const std::string& text = node.Scalar();
        std::string cleaned = kept_(text);
        if (cleaned == text) return false;
        node = cleaned;
        return true;
    }
    // A readable key: what the rules leave of it, numbered where it would then repeat another
    // key of its mapping.
    void keep_key(YAML::Node key, const YAML::Node& mapping, std::optional<DistinctNames>& taken) {
        if (!kept_) return;
        const std::string text = key.Scalar();
        std::string cleaned = kept_(text);
        if (cleaned == text) return;
        if (!taken) {
            taken.emplace();
            for (auto it = mapping.begin(); it != mapping.end(); ++it)
                if (it->first.IsScalar()) taken->add(it->first.Scalar());
        }
        key = taken->take(cleaned);
    }
    std::string new_name() { return renamed_key(++names_); }

    const OwnFile& file_;
    const KeptText& kept_;
    std::vector<std::string> path_;
    std::size_t names_ = 0;
    // The scalars walked as keys, and those whose text the walk replaced, by where they stand in
    // the text (the one place of a node that aliases share).
    std::unordered_set<int> keys_;
    std::unordered_set<int> replaced_;
};

}  // namespace

std::optional<std::string> redact_yaml_structure(const std::string& text, const OwnFile& file,
                                                 const KeptText& kept) {
    // Read as leniently as the agent reads its own files: a repeated key is the reader's
    // concern only in the mappings it reads, so here every copy is kept and judged.
    if (!rmm_base::yaml::check_bounded(text)) return std::nullopt;
    try {
        std::vector<YAML::Node> docs = YAML::LoadAll(text);
        if (docs.empty()) return std::nullopt;
        Structure walk(file, kept);
        std::string written;
        for (auto& doc : docs) {
            walk.yaml(doc, Place{true, true}, 0);
            // Each document written by an emitter of its own: one that follows another in the
            // same emitter cannot begin with a tag ("--- !!map").
            YAML::Emitter out;
            out << doc;
            if (!out.good()) return std::nullopt;
            if (docs.size() > 1) written += "---\n";
            written += out.c_str();
            written += '\n';
        }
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

}  // namespace rmm_diagnostic::redaction
