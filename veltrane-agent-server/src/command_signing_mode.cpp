#include "veltrane_agent_server/command_signing_mode.hpp"

#include <string>

#include <rmm_base/fs.hpp>
#include <rmm_base/text.hpp>

namespace veltrane_agent_server::command_signing_mode {

std::optional<SigningPublicKey> decode_signing_public_key(std::string_view text) {
    if (text.empty()) return std::nullopt;
    auto bytes = rmm_base::text::base64_decode(text);
    if (!bytes || bytes->size() != 32) return std::nullopt;
    SigningPublicKey key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

bool read_enforce(const std::filesystem::path& dir) {
    auto content = rmm_base::fs::read_regular_file(dir / "command-signing-mode.txt",
                                                   kMaxInputFileBytes, rmm_base::fs::Links::Follow);
    if (!content || !rmm_base::text::is_utf8(*content)) return false;
    const std::string_view word = rmm_base::text::trim(*content);
    return word.size() == 7 && rmm_base::text::iequals_ascii(word, "enforce");
}

}  // namespace veltrane_agent_server::command_signing_mode
