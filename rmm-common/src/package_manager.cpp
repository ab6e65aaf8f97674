#include "rmm_common/package_manager.hpp"

namespace rmm_common {

std::string_view to_text(PackageManager manager) noexcept {
    switch (manager) {
        case PackageManager::Apt:
            return "apt";
        case PackageManager::Dnf:
            return "dnf";
        case PackageManager::Zypper:
            return "zypper";
    }
    return "apt";
}

}  // namespace rmm_common
