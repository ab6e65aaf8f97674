#include "rmm_protocol/wire.hpp"

#include <cstring>

namespace rmm_protocol {

std::string_view wire_type_name(WireType wt) noexcept {
    switch (wt) {
        case WireType::Varint:
            return "Varint";
        case WireType::SixtyFourBit:
            return "SixtyFourBit";
        case WireType::LengthDelimited:
            return "LengthDelimited";
        case WireType::StartGroup:
            return "StartGroup";
        case WireType::EndGroup:
            return "EndGroup";
        case WireType::ThirtyTwoBit:
            return "ThirtyTwoBit";
    }
    return "Unknown";
}

std::string DecodeError::to_string() const {
    std::string out = "failed to decode Protobuf message: ";
    for (const auto& [message, field] : path_) {
        out += message;
        out += '.';
        out += field;
        out += ": ";
    }
    out += description_;
    return out;
}

bool is_valid_utf8(const std::uint8_t* s, std::size_t len) noexcept {
    std::size_t i = 0;
    while (i < len) {
        // ASCII fast path, eight bytes at a time.
        if (i + 8 <= len) {
            std::uint64_t chunk = 0;
            std::memcpy(&chunk, s + i, 8);
            if ((chunk & 0x8080808080808080ULL) == 0) {
                i += 8;
                continue;
            }
        }
        const std::uint8_t c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t n = 0;
        std::uint8_t lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            n = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 2;
            if (c == 0xE0)
                lo = 0xA0;  // no overlong forms
            else if (c == 0xED)
                hi = 0x9F;  // no surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3;
            if (c == 0xF0)
                lo = 0x90;  // no overlong forms
            else if (c == 0xF4)
                hi = 0x8F;  // nothing above U+10FFFF
        } else {
            return false;
        }
        if (len - i <= n) return false;
        if (s[i + 1] < lo || s[i + 1] > hi) return false;
        for (std::size_t k = 2; k <= n; ++k)
            if ((s[i + k] & 0xC0) != 0x80) return false;
        i += n + 1;
    }
    return true;
}

}  // namespace rmm_protocol
