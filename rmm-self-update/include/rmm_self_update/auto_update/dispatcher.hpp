// The two roads of a self-update: offers in the command websocket's heartbeat responses
// (AutoUpdateDispatcher) and the NATS update command (the UpdateGate of its handler). Each
// road has its own state: one upgrade at a time per road, back-off per failed version.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <rmm_agent_api/time_source.hpp>
#include <rmm_base/rt/runtime.hpp>

#include "rmm_self_update/auto_update/decisions.hpp"
#include "rmm_self_update/auto_update/status.hpp"
#include "rmm_self_update/auto_update/upgrade.hpp"
#include "rmm_self_update/update_command.hpp"

namespace rmm_self_update::auto_update {

using UpgradeFn = std::function<boost::asio::awaitable<tl::expected<void, std::string>>(
    std::string package, std::string version, std::string update_id,
    std::optional<StatusFrameSender> sender)>;

struct AutoUpdateConfig {
    UpgradeConfig upgrade;
    // The clock of the back-off (its monotonic time).
    const rmm_agent_api::TimeSource* time = &rmm_agent_api::system_time();
    // Takes a relay URL found in a heartbeat response (the link stores it); none: ignored.
    std::function<void(std::string_view url)> relay_url_pushed;
    // None: `run_self_upgrade` with `upgrade`.
    UpgradeFn upgrade_fn;
};

// The NATS road's state, created on first use and kept for the life of the process.
std::shared_ptr<AutoUpdateState> NATS_UPDATE_STATE();

class AutoUpdateDispatcher {
  public:
    AutoUpdateDispatcher(
        rmm_base::rt::Executor ex, std::shared_ptr<const AutoUpdateConfig> config,
        std::shared_ptr<AutoUpdateState> state = std::make_shared<AutoUpdateState>());

    // One server message of the command websocket: only "heartbeat_response" acts (relay
    // URL, update offer). Never waits for an upgrade; `sender` goes only into a started task.
    void dispatch(std::string_view type, const nlohmann::json& payload, StatusFrameSender sender);

    const std::shared_ptr<AutoUpdateState>& state() const { return state_; }

  private:
    rmm_base::rt::Executor ex_;
    std::shared_ptr<const AutoUpdateConfig> config_;
    std::shared_ptr<AutoUpdateState> state_;
};

// The NATS update command's road, for `register_update_handler`.
UpdateGate make_update_gate(rmm_base::rt::Executor ex,
                            const std::shared_ptr<const AutoUpdateConfig>& config,
                            const std::shared_ptr<AutoUpdateState>& state = NATS_UPDATE_STATE());

}  // namespace rmm_self_update::auto_update
