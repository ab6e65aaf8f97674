// The failure of a sandbox step: the admission check, a control-group scope or the launch.
#pragma once

#include <cstdint>
#include <string>

namespace rmm_base::sandbox {

struct Error {
    enum class Kind : std::uint8_t {
        Policy,  // the run request is not admitted by the execution policy
        Cgroup,  // a control-group scope could not be made, filled or killed
        Spawn,   // the interpreter could not be started as its account
    };
    Kind kind = Kind::Spawn;
    std::string detail;
    // The step's name, then the detail: "policy: {}", "cgroup: {}", "spawn: {}". Callers
    // show it as a script error.
    std::string to_string() const;
    bool operator==(const Error&) const = default;
};

}  // namespace rmm_base::sandbox
