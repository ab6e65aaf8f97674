// Shape check of a command's correlation id.
#pragma once

#include <string_view>

namespace rmm_protocol::command_admission {

// 1 to 64 bytes, each an ASCII letter, digit or '-'.
bool is_valid_correlation_id(std::string_view id) noexcept;

}  // namespace rmm_protocol::command_admission
