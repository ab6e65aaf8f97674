// The synthetic check-list decoder followed by validation of every decoded definition:
// any input ends in a list or an error text, and every definition in a runnable check or a
// message, without a crash or undefined behaviour.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <rmm_synthetic/types.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    auto decoded = rmm_synthetic::types::decode_checks_response(body);
    if (!decoded) return 0;
    for (const auto& def : decoded->checks) {
        auto parsed = rmm_synthetic::types::parse_check(def);
        if (!parsed && parsed.error().empty()) __builtin_trap();
    }
    return 0;
}
