// The generic service operation (`cmd_service_op`) through the host's `systemctl`:
// list, query, start, stop, restart, set_start_type. Synchronous; run on the blocking pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "rmm_services_linux/op_result.hpp"

namespace rmm_services_linux::service_dispatch {

struct ServiceOpsConfig {
    std::string systemctl = "systemctl";
    // After it the `systemctl` group is killed: "SYSTEMCTL_TIMEOUT".
    std::chrono::milliseconds deadline = std::chrono::seconds(90);
    // Bytes kept of each of its output streams. A stream an operation reads that went past
    // it fails the operation ("SYSTEMCTL_OUTPUT_TOO_LARGE"), never read as whole; a listing
    // whose cut falls after the line that marks it truncated is answered as usual.
    std::size_t output_cap = 16 * 1024 * 1024;
};

// Validates and trims a unit name; the "INVALID_ARGS" message on failure.
[[nodiscard]] tl::expected<std::string, std::string> validate_unit_name(std::string_view raw);
// "Running" for the active states "active" and "activating", else "Stopped".
std::string map_status(std::string_view active_state);
// The start type of a unit-file state ("" for none).
std::string start_type(std::optional<std::string_view> unit_file_state);

[[nodiscard]] OpResult run_op(std::string_view op, std::string_view args_json,
                              const ServiceOpsConfig& config = {});

}  // namespace rmm_services_linux::service_dispatch
