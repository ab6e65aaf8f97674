// Strict reading of small YAML settings files: exactly one document, no repeated key in any
// mapping, YAML 1.2 booleans only (`true`/`True`/`TRUE`, `false`/`False`/`FALSE`; `yes` and
// `no` are strings), and null written `null`, `Null`, `NULL`, `~` or left empty.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <yaml-cpp/yaml.h>
#include <tl/expected.hpp>

namespace rmm_base::yaml {

// The single document of `text`, checked for repeated keys ("duplicate field `{}`"); an
// error for a syntax error, no document (empty, comments only) or more than one.
[[nodiscard]] tl::expected<YAML::Node, std::string> single_document(const std::string& text);

// A null value (any spelling). `empty_value`: whether it was left empty after its colon (as
// opposed to an explicit `null` or `~`); needs the text the node was read from.
bool is_null(const YAML::Node& node) noexcept;
bool is_empty_value(const YAML::Node& node, std::string_view text) noexcept;

// The boolean of a plain scalar in the strict spellings; nothing otherwise.
std::optional<bool> strict_bool(const YAML::Node& node);

// A non-negative integer written in decimal; nothing otherwise (a sign, a fraction).
std::optional<unsigned long long> strict_unsigned(const YAML::Node& node);

// "map", "sequence", "string", "null" — for type-mismatch messages.
std::string type_name(const YAML::Node& node);

// A sequence of strings (each a scalar); the error text otherwise.
[[nodiscard]] tl::expected<std::vector<std::string>, std::string> string_sequence(
    const YAML::Node& node, std::string_view field);

}  // namespace rmm_base::yaml
