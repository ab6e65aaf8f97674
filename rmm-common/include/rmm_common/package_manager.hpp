// The host's package-manager family: one fact, detected once on the platform side and handed
// to every feature that installs packages.
#pragma once

#include <cstdint>
#include <string_view>

namespace rmm_common {

enum class PackageManager : std::uint8_t { Apt, Dnf, Zypper };

// "apt", "dnf", "zypper" (the family's name in log records and the enrollment's profile).
std::string_view to_text(PackageManager manager) noexcept;

}  // namespace rmm_common
