// Path patterns with wildcards, expanded against the file system.
//
// `?` matches one character and `*` any run of characters within one path component; `**`,
// standing as a whole component, matches the directory itself and any depth of directories
// below it; `[...]` matches one character of a set or range, `[!...]` one outside it.
// Wildcards match names that begin with a dot too; matching is case-sensitive; relative
// patterns are resolved against the working directory. The matches of one pattern come in
// ascending byte order of their names, directory by directory. Symbolic links to
// directories are not descended by `**`.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace rmm_base::glob {

// True when `pattern` holds a wildcard character (`*`, `?` or `[`).
bool has_wildcard(std::string_view pattern) noexcept;

// Whether one path component matches one pattern component (no `/`, no `**`).
bool match_component(std::string_view pattern, std::string_view name) noexcept;

// Every existing path that `pattern` names; the syntax error's text for an unclosed `[`,
// three or more `*` in a row, or `**` joined to other characters within a component.
// Directories that cannot be read while matching are skipped.
[[nodiscard]] tl::expected<std::vector<std::filesystem::path>, std::string> expand(
    std::string_view pattern);

// Each pattern in order: one without wildcards is taken unchanged (existing or not), one
// with wildcards is replaced by its matches. An invalid pattern is logged as the warning
// "ransomware_guard.glob_invalid" (`pattern`, `error`) and contributes nothing. No
// duplicates are removed.
std::vector<std::filesystem::path> expand_glob_paths(const std::vector<std::string>& patterns);

}  // namespace rmm_base::glob
