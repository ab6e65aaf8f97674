// How a firewall program is run: the firewall feature and the platform's listing readers
// start every firewall program through a `FirewallRunner`. The platform gives the system's
// runner (real children, no shell, 60 s each, then the group is killed); tests hand in
// their own.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace rmm_agent_api {

// One firewall program run: argv, whether LC_ALL and LANG are set to "C" on top of the
// agent's environment, and what goes to its standard input (none: the null device).
struct FirewallCommand {
    std::string program;
    std::vector<std::string> args;
    bool c_locale = true;
    std::optional<std::string> input;
};

struct FirewallCommandOutput {
    std::string stdout_bytes;
    std::string stderr_bytes;
    bool exited_zero = false;  // ended normally with exit code 0
};

// How long one firewall program may run before its process group is killed. Generous: a
// "ufw reload" (a restore's last step) runs dozens of table programs and takes half a minute
// and more on a busy machine; cutting it would leave a revert undone.
inline constexpr std::chrono::seconds kFirewallCommandDeadline{300};

class FirewallRunner {
  public:
    virtual ~FirewallRunner() = default;
    // The finished run, or why it could not be run: the system's start failure text, or
    // "{program} timed out after 300 s".
    [[nodiscard]] virtual tl::expected<FirewallCommandOutput, std::string> run(
        const FirewallCommand& command) = 0;
};

}  // namespace rmm_agent_api
