// Helpers shared by the fuzz targets: the input as text, and a selector byte that picks one
// decoder of a family (so each family is one target with one corpus).
#pragma once

#include <array>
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

// The input cut at NUL bytes into exactly `n` parts (missing parts empty; the last part keeps
// any further NULs), for entry points that take several texts.
template <std::size_t N>
std::array<std::string_view, N> split(std::string_view text) {
    std::array<std::string_view, N> parts{};
    for (std::size_t i = 0; i + 1 < N; ++i) {
        const auto cut = text.find('\0');
        if (cut == std::string_view::npos) {
            parts[i] = text;
            return parts;
        }
        parts[i] = text.substr(0, cut);
        text.remove_prefix(cut + 1);
    }
    parts[N - 1] = text;
    return parts;
}

// Calls `f` with each line of `text` (split at '\n', the newline dropped).
template <typename F>
void for_each_line(std::string_view text, F&& f) {
    while (!text.empty()) {
        const auto nl = text.find('\n');
        f(text.substr(0, nl));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
}

}  // namespace fuzz_input
