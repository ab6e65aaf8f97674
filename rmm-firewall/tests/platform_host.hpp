// The host firewall the tests hand to the feature: the platform's engine detection and
// listing over a runner (the system's unless the test brings its own), as the daemon's
// wiring hands them in.
#pragma once

#include <memory>

#include <rmm_platform_linux/security/firewall.hpp>

#include "rmm_firewall/firewall_dispatch.hpp"

namespace fwtest {

inline rmm_firewall::HostFirewall platform_host(
    std::shared_ptr<rmm_agent_api::FirewallRunner> runner =
        rmm_platform_linux::security::firewall::system_firewall_runner()) {
    namespace fw = rmm_platform_linux::security::firewall;
    return {.runner = std::move(runner),
            .detect_engine = [](rmm_agent_api::FirewallRunner& r) { return fw::detect_engine(r); },
            .collect_snapshot =
                [](rmm_agent_api::FirewallRunner& r) { return fw::collect_snapshot(r); }};
}

}  // namespace fwtest
