// One posture probe run: the agent's own environment, the collectors' caps and deadline.
#pragma once

#include "rmm_platform_linux/host.hpp"

namespace rmm_platform_linux::security::detail {

// The finished run, or the reason it did not finish (cannot start, deadline reached).
[[nodiscard]] inline tl::expected<cmd_util::BoundedOutput, RmmError> run_probe(
    const HostContext& ctx, const cmd_util::Command& command) {
    return ctx.source().run(command, cmd_util::kProbeCap, cmd_util::kSmallErrCap,
                            cmd_util::kDeadline);
}

}  // namespace rmm_platform_linux::security::detail
