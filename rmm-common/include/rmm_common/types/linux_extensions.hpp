// Linux security-module states.
#pragma once

#include <rmm_common/types/json_fwd.hpp>

#include <string_view>

namespace rmm_common::types::linux_extensions {

enum class SelinuxStatus { Absent, Permissive, Enforcing, Disabled };
enum class ApparmorStatus { Absent, Loaded, Enforcing, Complain };

// "absent", "permissive", "enforcing", "disabled".
std::string_view to_string(SelinuxStatus s) noexcept;
// "absent", "loaded", "enforcing", "complain".
std::string_view to_string(ApparmorStatus s) noexcept;

void to_json(JsonTree& j, SelinuxStatus v);
void to_json(JsonTree& j, ApparmorStatus v);

}  // namespace rmm_common::types::linux_extensions
