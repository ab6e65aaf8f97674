#include <rmm_common/ids.hpp>

#include <rmm_base/text.hpp>
#include <rmm_base/uuid.hpp>

namespace rmm_common::ids {

bool is_uuid_like(std::string_view text) noexcept {
    return rmm_base::uuid::is_uuid_like(text);
}

bool is_safe_id(std::string_view text) noexcept {
    if (text.empty() || text.size() > kMaxSafeIdBytes || !rmm_base::text::is_utf8(text))
        return false;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t len = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
        char32_t c = len == 1   ? lead
                     : len == 2 ? (lead & 0x1f)
                     : len == 3 ? (lead & 0x0f)
                                : (lead & 0x07);
        for (std::size_t k = 1; k < len; ++k)
            c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
        i += len;
        // Subject separator, wildcards, path separator; control characters (C0, DEL, C1).
        if (c == '.' || c == '*' || c == '>' || c == '/') return false;
        if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return false;
        if (rmm_base::text::is_unicode_whitespace(c)) return false;
    }
    return true;
}

}  // namespace rmm_common::ids
