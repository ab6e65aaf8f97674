// Where the settings' paths pass through an own file, and the names its other keys get: what
// the structure's walk (own_structure.cpp) and the line form (own_lines.cpp) agree on.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "rmm_diagnostic/own_files.hpp"

namespace rmm_diagnostic::redaction {

// The name the `n`th key renamed in a file gets.
inline std::string renamed_key(std::size_t n) {
    return "<REDACTED-" + std::to_string(n) + ">";
}

// Whether the keys of the mapping at the key path (reached through mappings only) stay
// readable: the path is a proper prefix of a setting's path ("telemetry" of
// "telemetry.batch_size"; the top level, the empty path, of every one).
inline bool keeps_keys(ReadableKeys settings, const std::vector<std::string>& path) {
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

}  // namespace rmm_diagnostic::redaction
