// The execution-policy reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <rmm_base/sandbox/policy.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)rmm_base::sandbox::policy::parse_policy(text);
    return 0;
}
