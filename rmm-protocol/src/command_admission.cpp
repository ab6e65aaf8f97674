#include "rmm_protocol/command_admission.hpp"

namespace rmm_protocol::command_admission {

bool is_valid_correlation_id(std::string_view id) noexcept {
    if (id.empty() || id.size() > 64) return false;
    for (const char ch : id) {
        const auto c = static_cast<unsigned char>(ch);
        const bool ok =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
    }
    return true;
}

}  // namespace rmm_protocol::command_admission
