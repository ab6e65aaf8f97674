// Random (version 4) UUIDs and the shape check of a UUID.
#pragma once

#include <string>
#include <string_view>

namespace rmm_base::uuid {

// A fresh random UUID, lower-case hyphenated ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx").
std::string v4();

// True when the text is exactly 36 bytes with '-' at positions 8, 13, 18 and 23 and a
// hexadecimal digit of either case everywhere else. Version and variant are not examined.
bool is_uuid_like(std::string_view text) noexcept;

}  // namespace rmm_base::uuid
