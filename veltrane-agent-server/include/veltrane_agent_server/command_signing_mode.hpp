// The command-signing inputs: the public key that verifies signed commands and the
// enforcement switch `command-signing-mode.txt`.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace veltrane_agent_server::command_signing_mode {

// Largest small input file read at start-up (identity, switches, policy).
inline constexpr std::size_t kMaxInputFileBytes = 16 * 1024 * 1024;

using SigningPublicKey = std::array<std::uint8_t, 32>;

// Strict standard Base64 (canonical padding, zero trailing bits, no white space) of
// exactly 32 bytes; anything else gives none.
std::optional<SigningPublicKey> decode_signing_public_key(std::string_view text);

// True when `dir`/command-signing-mode.txt holds, after trimming white space, the word
// "enforce" in any ASCII letter case. Absent, unreadable, not UTF-8 or other text: false.
bool read_enforce(const std::filesystem::path& dir);

}  // namespace veltrane_agent_server::command_signing_mode
