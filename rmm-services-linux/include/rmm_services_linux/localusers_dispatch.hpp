// Local users and groups (`cmd_localusers_op`): queries read /etc/passwd, /etc/group and
// /etc/shadow; changes run the host's account tools. Passwords reach `chpasswd` through its
// standard input only, and nothing here logs. Synchronous; run on the blocking pool.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "rmm_services_linux/op_result.hpp"

namespace rmm_services_linux::localusers_dispatch {

struct LocalUsersConfig {
    std::string etc_dir = "/etc";
    // After it a tool's process group is killed and the op fails with its own code.
    std::chrono::milliseconds tool_deadline = std::chrono::seconds(60);
};

// 1 to 32 bytes of [a-z0-9_-], not starting with "-", with one optional trailing "$".
bool valid_name(std::string_view name);
// The GECOS text up to the first ",", trimmed; none when empty.
std::optional<std::string> gecos_full_name(std::string_view gecos);

[[nodiscard]] OpResult run_op(std::string_view op, const nlohmann::json& args,
                              const LocalUsersConfig& config = {});

}  // namespace rmm_services_linux::localusers_dispatch
