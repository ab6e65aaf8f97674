// The pending-jobs reader and the conversion of each job into a run request.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <rmm_scripts/api.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto records = rmm_scripts::api::read_pending(text);
    if (!records) return 0;
    for (auto& rec : *records) {
        if (rec.job) (void)rmm_scripts::api::into_exec_spec(std::move(*rec.job));
    }
    return 0;
}
