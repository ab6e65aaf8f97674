// A name that a rule changed, told apart from the other names of its mapping or object.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace rmm_diagnostic::redaction {

// The names of one mapping or object: its names as written, and those given to changed names.
// Each base name keeps the next number to try, so that numbering k names alike costs k steps,
// not k²: every number below it is taken already, by a name as written or one given before.
class DistinctNames {
  public:
    void add(std::string name) { taken_.insert(std::move(name)); }

    // `name`, or "name (2)", "name (3)", … when it is taken already; the name given is taken.
    std::string take(const std::string& name) {
        if (taken_.insert(name).second) return name;
        std::size_t& next = next_.try_emplace(name, 2).first->second;
        for (;; ++next) {
            std::string numbered = name + " (" + std::to_string(next) + ")";
            if (taken_.insert(numbered).second) {
                ++next;
                return numbered;
            }
        }
    }

  private:
    std::unordered_set<std::string> taken_;
    std::unordered_map<std::string, std::size_t> next_;
};

}  // namespace rmm_diagnostic::redaction
