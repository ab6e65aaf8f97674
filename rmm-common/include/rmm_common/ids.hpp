// Identifier shape checks.
#pragma once

#include <cstddef>
#include <string_view>

namespace rmm_common::ids {

// True when the text is exactly 36 bytes with '-' at positions 8, 13, 18 and 23 and a
// hexadecimal digit of either case everywhere else (the kit's rmm_base::uuid::is_uuid_like).
bool is_uuid_like(std::string_view text) noexcept;

// The longest id `is_safe_id` accepts.
inline constexpr std::size_t kMaxSafeIdBytes = 128;

// True when the text can stand as one NATS subject token and as one path segment: 1 to 128
// bytes of UTF-8 without '.', '*', '>', '/', white space or control characters (NUL
// included). Everything else (':', '+', '=', '@', letters of any script) passes; URLs carry
// the ids percent-encoded. The agent and tenant ids handed out by the control plane must pass.
bool is_safe_id(std::string_view text) noexcept;

}  // namespace rmm_common::ids
