#include "rmm_protocol/command_envelope.hpp"

#include "rmm_protocol/codec.hpp"

namespace rmm_protocol {

namespace command_envelope {

std::uint32_t tag(const Command& command) noexcept {
    return CommandOneOf::kMembers[command.index()].tag;
}

std::string_view label(const Command& command) noexcept {
    return CommandOneOf::kMembers[command.index()].name;
}

std::string_view label(const std::optional<Command>& command) noexcept {
    return command ? label(*command) : std::string_view("cmd_empty");
}

}  // namespace command_envelope

tl::expected<CommandEnvelope, DecodeError> CommandEnvelope::decode(ByteSpan payload) {
    return codec::decode<CommandEnvelope>(payload);
}

}  // namespace rmm_protocol
