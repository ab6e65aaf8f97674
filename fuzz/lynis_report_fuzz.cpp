// The lynis report file and console: the report parsed and normalised into the scan summary
// as a scan's end does, each finding line alone, and the console lines through the progress
// tracker. The first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz_input.hpp"
#include "rmm_compliance/lynis.hpp"
#include "rmm_compliance/normalize.hpp"
#include "rmm_compliance/progress.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace cl = rmm_compliance;
    const auto in = fuzz_input::select(data, size, 3);
    const std::string_view t = in.rest;
    switch (in.choice) {
        case 0:
            (void)cl::normalize::normalize_lynis(cl::lynis::parse_lynis_report(t));
            break;
        case 1:
            (void)cl::lynis::parse_finding(t, false);
            (void)cl::lynis::parse_finding(t, true);
            break;
        case 2: {
            cl::progress::ProgressTracker tracker;
            std::uint32_t last = 0;
            fuzz_input::for_each_line(t, [&](std::string_view line) {
                if (auto step = tracker.observe(line)) {
                    // Progress never goes down and stays under the cap.
                    if (step->first < last || step->first > cl::progress::kProgressCap)
                        std::abort();
                    last = step->first;
                }
            });
            break;
        }
    }
    return 0;
}
