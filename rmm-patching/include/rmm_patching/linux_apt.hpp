// apt install failures: the blocker that stopped a whole run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "rmm_patching/linux_types.hpp"

namespace rmm_patching::linux_apt {

linux_types::AptBlocker classify_apt_failure(std::int32_t exit_code, std::string_view stderr_text);

// Fills a lock's missing holder from other output of the same run: with a lock wait, apt
// names the holder only in its "Waiting for cache lock" progress lines on standard output.
void fill_lock_holder(linux_types::DpkgLocked& locked, std::string_view text);

// At most 500 bytes unchanged; longer: the first 500 characters and "…".
std::string truncate_snippet(std::string_view text);

}  // namespace rmm_patching::linux_apt
