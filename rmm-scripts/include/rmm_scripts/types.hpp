// The record of a finished script run.
#pragma once

#include <cstdint>
#include <string>

namespace rmm_scripts::types {

// The outcome of one launched run.
struct ScriptResult {
    std::string execution_id;
    std::string transcript_path;
    std::uint64_t duration_ms = 0;
    std::uint64_t stdout_bytes = 0;
    std::uint64_t stderr_bytes = 0;
    std::int32_t exit_code = -1;
    bool timed_out = false;
};

}  // namespace rmm_scripts::types
