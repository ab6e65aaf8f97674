// The host-administration commands on the command plane: service start, stop and restart
// through the service-manager client, the service, file, process and local-user operations,
// and the uninstall. Each answers with exactly one reply; blocking work runs on the
// blocking pool.
//
//   auto admin = rmm_services_linux::register_handlers(registry, {});
//   bring_up.systemd_connect = [admin, ex] { return admin->connect_systemd(ex); };
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <rmm_agent_api/registry.hpp>
#include <rmm_agent_api/service_units.hpp>

#include "rmm_services_linux/client.hpp"
#include "rmm_services_linux/file_dispatch.hpp"
#include "rmm_services_linux/localusers_dispatch.hpp"
#include "rmm_services_linux/service_dispatch.hpp"
#include "rmm_services_linux/uninstall_dispatch.hpp"

namespace rmm_services_linux {

struct HostAdminConfig {
    DbusClientConfig dbus;
    service_dispatch::ServiceOpsConfig services;
    file_dispatch::FileOpsConfig files;
    localusers_dispatch::LocalUsersConfig accounts;
    uninstall_dispatch::UninstallConfig uninstall;
};

// The shared state of the handlers: the service-manager client once it is connected.
class HostAdmin {
  public:
    explicit HostAdmin(HostAdminConfig config) : config_(std::move(config)) {}

    // Opens the service-manager client (kept for the service actions) and gives the unit
    // listing of the heartbeat over it; the bus error's text ("dbus transport: …") when the
    // bus cannot be reached (the service actions are then refused).
    [[nodiscard]] tl::expected<std::shared_ptr<rmm_agent_api::SystemdUnits>, std::string>
    connect_systemd(const rmm_base::rt::Executor& ex);

    void set_systemd(std::shared_ptr<SystemdClient> client);
    std::shared_ptr<SystemdClient> systemd() const;
    const HostAdminConfig& config() const noexcept { return config_; }

  private:
    HostAdminConfig config_;
    mutable std::mutex mu_;
    std::shared_ptr<SystemdClient> systemd_;
};

// The heartbeat's unit listing (active, loaded units) over a client; blocking (it waits for
// the asynchronous call, so it must not run on a runtime worker).
std::shared_ptr<rmm_agent_api::SystemdUnits> heartbeat_units(std::shared_ptr<SystemdClient> client,
                                                             rmm_base::rt::Executor ex);

enum class ServiceAction { Start, Stop, Restart };

// Service start, stop and restart: the reply for one command.
boost::asio::awaitable<rmm_protocol::CommandReply> dispatch_service_action(
    std::string correlation_id, std::string unit_name, std::shared_ptr<SystemdClient> client,
    ServiceAction action);

// The generic operations' handlers: the operation on the blocking pool, one reply.
namespace service_dispatch {
boost::asio::awaitable<rmm_protocol::CommandReply> handle_service_op(std::string correlation_id,
                                                                     rmm_protocol::CmdServiceOp cmd,
                                                                     ServiceOpsConfig config);
}
namespace file_dispatch {
boost::asio::awaitable<rmm_protocol::CommandReply> handle_file_op(std::string correlation_id,
                                                                  rmm_protocol::CmdFileOp cmd,
                                                                  FileOpsConfig config);
}
namespace localusers_dispatch {
boost::asio::awaitable<rmm_protocol::CommandReply> handle_localusers_op(
    std::string correlation_id, rmm_protocol::CmdLocalUsersOp cmd, LocalUsersConfig config);
}
namespace process_dispatch {
boost::asio::awaitable<rmm_protocol::CommandReply> handle_process_op(
    std::string correlation_id, rmm_protocol::CmdProcessOp cmd);
}
namespace uninstall_dispatch {
boost::asio::awaitable<rmm_protocol::CommandReply> handle_uninstall(
    std::string correlation_id, rmm_protocol::UninstallCommand cmd, UninstallConfig config);
}

// Registers the handlers of 900-902, 1300, 1400, 1500, 1700 and 102.
std::shared_ptr<HostAdmin> register_handlers(rmm_agent_api::HandlerRegistry& registry,
                                             HostAdminConfig config = {});

}  // namespace rmm_services_linux
