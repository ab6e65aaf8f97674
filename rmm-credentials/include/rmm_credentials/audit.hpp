// Audit records of credential access. They carry the entry name only, never a value.
#pragma once

#include <string_view>

#include "rmm_credentials/types.hpp"

namespace rmm_credentials::audit {

void emit_load(std::string_view name, types::StoreKind kind);
void emit_store(std::string_view name, types::StoreKind kind);
void emit_rotate(std::string_view name, types::StoreKind kind);

}  // namespace rmm_credentials::audit
