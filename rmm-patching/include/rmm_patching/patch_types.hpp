// The shared patch records the engines fill.
#pragma once

#if __has_include(<rmm_common/types/patches.hpp>)
#include <rmm_common/types/patches.hpp>
#else
#include <cstdint>
#include <optional>
#include <string>

namespace rmm_common::types::patches {

// A lower value is more severe.
enum class PatchSeverity : std::uint8_t { Critical = 0, High = 1, Medium = 2, Low = 3 };

struct PatchInfo {
    std::string name;
    std::string title;
    std::string description;
    std::uint64_t size_bytes = 0;
    bool reboot_required = false;
    PatchSeverity severity = PatchSeverity::Medium;
};

struct PatchInstallResult {
    std::string name;
    std::optional<std::string> error;
    bool success = false;
    bool reboot_required = false;
};

}  // namespace rmm_common::types::patches
#endif
