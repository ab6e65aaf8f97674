// Protobuf wire-format basics shared by every message of the agent's NATS link: wire
// types, the decode error with its message/field path, and byte-string aliases.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rmm_protocol {

using ByteVec = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

enum class WireType : std::uint8_t {
    Varint = 0,
    SixtyFourBit = 1,
    LengthDelimited = 2,
    StartGroup = 3,
    EndGroup = 4,
    ThirtyTwoBit = 5,
};

// "Varint", "SixtyFourBit", "LengthDelimited", "StartGroup", "EndGroup", "ThirtyTwoBit".
std::string_view wire_type_name(WireType wt) noexcept;

// A failed decode: a description and the (message, field) pairs leading to the failing
// field, innermost first. Names point at static text of the message tables.
class DecodeError {
  public:
    using PathElement = std::pair<std::string_view, std::string_view>;

    DecodeError() = default;
    explicit DecodeError(std::string description) : description_(std::move(description)) {}

    const std::string& description() const noexcept { return description_; }
    const std::vector<PathElement>& path() const noexcept { return path_; }

    // Appends one (message name, field name) pair; called while the error travels outwards.
    void push(std::string_view message, std::string_view field) {
        path_.emplace_back(message, field);
    }

    // "failed to decode Protobuf message: " + "{message}.{field}: " per pair + description.
    std::string to_string() const;

    friend bool operator==(const DecodeError&, const DecodeError&) = default;

  private:
    std::string description_;
    std::vector<PathElement> path_;
};

// Strict UTF-8 check (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(const std::uint8_t* data, std::size_t len) noexcept;
inline bool is_valid_utf8(std::string_view s) noexcept {
    return is_valid_utf8(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

}  // namespace rmm_protocol
