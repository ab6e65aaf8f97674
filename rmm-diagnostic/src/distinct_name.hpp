// A name that a rule changed, told apart from the other names of its mapping or object.
#pragma once

#include <set>
#include <string>

namespace rmm_diagnostic::redaction {

// `name`, or "name (2)", "name (3)", … when `taken` holds it already; the name given is added
// to `taken`.
inline std::string distinct_name(const std::string& name, std::set<std::string>& taken) {
    if (taken.insert(name).second) return name;
    for (std::size_t n = 2;; ++n) {
        std::string numbered = name + " (" + std::to_string(n) + ")";
        if (taken.insert(numbered).second) return numbered;
    }
}

}  // namespace rmm_diagnostic::redaction
