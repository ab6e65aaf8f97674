#include "rmm_credentials/audit.hpp"

#include <rmm_base/log.hpp>

namespace rmm_credentials::audit {

namespace {
constexpr std::string_view kTarget = "rmm_credentials::audit";
}

void emit_load(std::string_view name, types::StoreKind kind) {
    rmm_base::log::info(
        kTarget, "credential loaded",
        {{"event", "credential.access"}, {"key", name}, {"store", types::to_text(kind)}});
}

void emit_store(std::string_view name, types::StoreKind kind) {
    rmm_base::log::info(
        kTarget, "credential stored",
        {{"event", "credential.store"}, {"key", name}, {"store", types::to_text(kind)}});
}

void emit_rotate(std::string_view name, types::StoreKind kind) {
    rmm_base::log::info(
        kTarget, "credential rotated",
        {{"event", "credential.rotate"}, {"key", name}, {"store", types::to_text(kind)}});
}

}  // namespace rmm_credentials::audit
