// The execution policy and the run request that script runs and terminal sessions share.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace rmm_base::sandbox::types {

// The interpreters, in the order of the policy's shell entries.
enum class ShellKind : std::uint8_t { Bash, Sh, Python3, Pwsh };

// "bash", "sh", "python3", "pwsh": the policy's key of the interpreter.
std::string_view shell_key(ShellKind kind) noexcept;

// One run request.
struct ExecSpec {
    std::string execution_id;
    std::string body;
    std::string target_user;
    std::string body_sha256;
    std::map<std::string, std::string> env;
    std::uint32_t timeout_secs = 300;
    ShellKind shell = ShellKind::Bash;
};

struct CgroupLimits {
    std::uint64_t memory_max_mb = 2048;
    std::uint32_t cpu_max_pct = 200;
    std::uint32_t pids_max = 512;
    std::uint32_t time_max_seconds = 1800;
};

struct Shell {
    bool enabled = false;
    std::string path;
};

struct Shells {
    Shell bash;
    Shell sh;
    Shell python3;
    Shell pwsh;

    const Shell& get(ShellKind kind) const noexcept;
};

// The 11 variable names a policy allows when it names none.
std::vector<std::string> default_env_whitelist();

struct ExecutionPolicy {
    std::string default_user;
    bool allow_root = false;
    std::vector<std::string> allow_user_switch;
    CgroupLimits cgroup_limits;
    Shells shells;
    bool env_clear = true;
    std::vector<std::string> env_whitelist = default_env_whitelist();
};

// The document root of policy.yaml.
struct Policy {
    ExecutionPolicy execution;
};

}  // namespace rmm_base::sandbox::types
