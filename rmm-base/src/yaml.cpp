#include "rmm_base/yaml.hpp"

#include "rmm_base/yaml_guard.hpp"

#include <cctype>
#include <set>

namespace rmm_base::yaml {
namespace {

std::optional<std::string> first_duplicate(const YAML::Node& node) {
    if (node.IsMap()) {
        std::set<std::string> seen;
        for (auto it = node.begin(); it != node.end(); ++it) {
            const std::string key = it->first.IsScalar() ? it->first.Scalar() : std::string();
            if (it->first.IsScalar() && !seen.insert(key).second) return key;
            if (auto d = first_duplicate(it->second)) return d;
        }
    } else if (node.IsSequence()) {
        for (const auto& child : node) {
            if (auto d = first_duplicate(child)) return d;
        }
    }
    return std::nullopt;
}

}  // namespace

tl::expected<YAML::Node, std::string> single_document(const std::string& text) {
    if (auto bounded = check_bounded(text); !bounded) return tl::make_unexpected(bounded.error());
    std::vector<YAML::Node> docs;
    try {
        docs = YAML::LoadAll(text);
    } catch (const YAML::Exception& e) {
        return tl::make_unexpected(std::string(e.what()));
    }
    if (docs.empty()) return tl::make_unexpected(std::string("no YAML document in the file"));
    if (docs.size() > 1)
        return tl::make_unexpected(std::string("more than one YAML document in the file"));
    if (auto dup = first_duplicate(docs.front()))
        return tl::make_unexpected("duplicate field `" + *dup + "`");
    return docs.front();
}

bool is_null(const YAML::Node& node) noexcept {
    return node.IsNull();
}

bool is_empty_value(const YAML::Node& node, std::string_view text) noexcept {
    if (!node.IsNull()) return false;
    const auto pos = static_cast<std::size_t>(node.Mark().pos);
    if (pos >= text.size()) return true;
    const std::string_view rest = text.substr(pos);
    return !(rest.starts_with("~") || rest.starts_with("null") || rest.starts_with("Null") ||
             rest.starts_with("NULL"));
}

std::optional<bool> strict_bool(const YAML::Node& node) {
    if (!node.IsScalar() || node.Tag() == "!") return std::nullopt;
    const std::string& s = node.Scalar();
    if (s == "true" || s == "True" || s == "TRUE") return true;
    if (s == "false" || s == "False" || s == "FALSE") return false;
    return std::nullopt;
}

std::optional<unsigned long long> strict_unsigned(const YAML::Node& node) {
    if (!node.IsScalar() || node.Tag() == "!") return std::nullopt;
    const std::string& s = node.Scalar();
    if (s.empty() || s.size() > 19) return std::nullopt;
    unsigned long long v = 0;
    for (char c : s) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
        v = v * 10 + static_cast<unsigned long long>(c - '0');
    }
    return v;
}

std::string type_name(const YAML::Node& node) {
    if (node.IsMap()) return "map";
    if (node.IsSequence()) return "sequence";
    if (node.IsNull()) return "null";
    if (node.IsScalar()) return "string \"" + node.Scalar() + "\"";
    return "undefined";
}

tl::expected<std::vector<std::string>, std::string> string_sequence(const YAML::Node& node,
                                                                    std::string_view field) {
    if (!node.IsSequence()) {
        return tl::make_unexpected("invalid type for `" + std::string(field) +
                                   "`: " + type_name(node) + ", expected a sequence");
    }
    std::vector<std::string> out;
    for (const auto& item : node) {
        if (!item.IsScalar()) {
            return tl::make_unexpected("invalid type in `" + std::string(field) +
                                       "`: " + type_name(item) + ", expected a string");
        }
        out.push_back(item.Scalar());
    }
    return out;
}

}  // namespace rmm_base::yaml
