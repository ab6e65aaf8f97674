// Identifier shape checks.
#pragma once

#include <string_view>

namespace rmm_common::ids {

// True when the text is exactly 36 bytes with '-' at positions 8, 13, 18 and 23 and a
// hexadecimal digit of either case everywhere else. Version and variant are not examined.
bool is_uuid_like(std::string_view text) noexcept;

}  // namespace rmm_common::ids
