// Helpers shared by the fuzz targets: the input as text, and a selector byte that picks one
// decoder of a family (so each family is one target with one corpus).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace fuzz_input {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The first byte picks the decoder (modulo `choices`); the rest is the input.
struct Selected {
    unsigned choice = 0;
    std::string_view rest;
};

inline Selected select(const std::uint8_t* data, std::size_t size, unsigned choices) {
    if (size == 0) return {0, {}};
    return {static_cast<unsigned>(data[0]) % choices, text(data + 1, size - 1)};
}

}  // namespace fuzz_input
