// Records of the OS patch engines: apt's upgradable lines and channels, the install
// blockers of apt, the reboot state, and where the engines look on the host.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <rmm_agent_api/time_source.hpp>

namespace rmm_patching::linux_types {

// Fixed host paths and the children's environment; tests replace them.
struct EngineConfig {
    std::filesystem::path reboot_marker = "/var/run/reboot-required";
    std::filesystem::path reboot_pkgs = "/var/run/reboot-required.pkgs";
    std::filesystem::path apt_stamp = "/var/lib/apt/periodic/update-success-stamp";
    std::filesystem::path updates_conf = "/etc/opt/veltrane/agent/updates.conf";
    // dnf is used when this path exists, yum otherwise.
    std::filesystem::path dnf_path = "/usr/bin/dnf";
    // The base environment of every child; none: the agent's own.
    std::optional<std::vector<std::string>> env;
    // The clock the package cache's age is measured on (its wall time).
    const rmm_agent_api::TimeSource* time = &rmm_agent_api::system_time();
};

enum class AptChannel : std::uint8_t { Stable, Security, Updates, Backports, Proposed, Other };

// "stable", "security", "updates", "backports", "proposed", "other".
std::string_view display_name(AptChannel channel) noexcept;
// The channel of a suite list (comma-separated): the highest-precedence part wins.
AptChannel classify(std::string_view suite);

struct AptUpgradable {
    std::string pkg;
    std::string newv;
    std::string curv;
    std::string arch;
    std::string suite;
    AptChannel channel = AptChannel::Other;
    bool operator==(const AptUpgradable&) const = default;
};

// What blocked a whole apt-get install run.
struct DpkgLocked {
    std::optional<std::int32_t> holder_pid;
    std::optional<std::string> holder_comm;
    bool operator==(const DpkgLocked&) const = default;
};
struct CacheUpdateFailed {
    std::int32_t exit_code = 0;
    std::string stderr_snippet;
    bool operator==(const CacheUpdateFailed&) const = default;
};
struct DpkgNeedsConfigure {
    bool operator==(const DpkgNeedsConfigure&) const = default;
};
struct Other {
    std::int32_t exit_code = 0;
    std::string stderr_snippet;
    bool operator==(const Other&) const = default;
};
using AptBlocker = std::variant<DpkgLocked, CacheUpdateFailed, DpkgNeedsConfigure, Other>;

// {"kind":"DpkgLocked","detail":{"holder_pid":…,"holder_comm":…}}, {"kind":"DpkgNeedsConfigure"}…
std::string to_json(const AptBlocker& blocker);

}  // namespace rmm_patching::linux_types

namespace rmm_patching::linux_reboot {

struct RebootState {
    std::vector<std::string> pkgs;  // sorted, unique
    bool required = false;
};

// Trimmed non-empty lines, sorted by bytes, duplicates removed.
std::vector<std::string> parse_pkgs(std::string_view text);
RebootState probe_at(const std::filesystem::path& marker, const std::filesystem::path& list);

}  // namespace rmm_patching::linux_reboot
