#include <rmm_common/ids.hpp>

#include <rmm_base/text.hpp>
#include <rmm_base/uuid.hpp>

namespace rmm_common::ids {

bool is_uuid_like(std::string_view text) noexcept {
    return rmm_base::uuid::is_uuid_like(text);
}

bool is_safe_id(std::string_view text) noexcept {
    if (text.empty() || text.size() > kMaxSafeIdBytes) return false;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = rmm_base::text::next_code_point(text, i);
        if (!c) return false;  // not UTF-8
        // Subject separator, wildcards, path separator; control characters (C0, DEL, C1).
        if (*c == '.' || *c == '*' || *c == '>' || *c == '/') return false;
        if (*c < 0x20 || (*c >= 0x7f && *c <= 0x9f)) return false;
        if (rmm_base::text::is_unicode_whitespace(*c)) return false;
    }
    return true;
}

}  // namespace rmm_common::ids
