// Self-upgrade through the host's package manager: the agent's own package, installed in a
// transient scope outside the agent's unit (its post-install step restarts the agent), or in
// the agent's own process tree when systemd-run is missing or refuses.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <rmm_common/package_manager.hpp>

#include "rmm_self_update/auto_update/status.hpp"

namespace rmm_self_update::auto_update {

struct UpgradeConfig {
    // The running agent's version (the from-version of every status).
    std::string running_version;
    // The host's package-manager fact, asked at every upgrade (the wiring hands in the
    // platform's detection); none: apt. Apt takes the apt road, dnf the rpm road (dnf or
    // yum), zypper none.
    std::function<rmm_common::PackageManager()> package_manager;
    // dnf when this path exists, yum otherwise.
    std::filesystem::path dnf_path = "/usr/bin/dnf";
    // The base environment of the children; none: the agent's own.
    std::optional<std::vector<std::string>> env;
    std::chrono::seconds refresh_deadline{300};
    std::chrono::seconds install_deadline{1800};
    // Empty: "veltrane-self-update-{pid}.scope".
    std::string unit_name;
    // The link the status events go out on (none, or not up: no event).
    std::shared_ptr<const rmm_agent_api::LinkSlot> link;
};

inline constexpr std::string_view kAptSourceList = "/etc/apt/sources.list.d/veltrane.list";

// "veltrane-self-update-{pid}.scope".
std::string transient_unit_name();

// Reports "downloading", "installing" and (in-process road) "completed"; the error text on
// failure (the caller reports "failed").
boost::asio::awaitable<tl::expected<void, std::string>> run_self_upgrade(
    std::string package, std::string version, std::string update_id,
    std::optional<StatusFrameSender> sender, const UpgradeConfig& config);

}  // namespace rmm_self_update::auto_update

namespace rmm_self_update::rpm {

std::vector<std::string> detached_install_args(std::string_view bin, std::string_view unit,
                                               std::string_view package);
std::vector<std::string> in_process_install_args(std::string_view bin, std::string_view package);

}  // namespace rmm_self_update::rpm
