#include <rmm_common/ids.hpp>

#include <rmm_base/uuid.hpp>

namespace rmm_common::ids {

bool is_uuid_like(std::string_view text) noexcept {
    return rmm_base::uuid::is_uuid_like(text);
}

bool is_safe_id(std::string_view text) noexcept {
    if (text.empty() || text.size() > kMaxSafeIdBytes) return false;
    for (const char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

}  // namespace rmm_common::ids
