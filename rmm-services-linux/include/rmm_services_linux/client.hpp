// The client of the systemd manager on the system D-Bus.
//
// One connection per client, driven on a strand of the runtime with asynchronous calls: a
// slow unit action never holds another caller's call (every caller waits only for its own
// reply). The client never retries and caches nothing.
//
//   auto made = co_await DbusSystemdClient::connect(ex, {});
//   if (made) auto units = co_await (*made)->list_units({.active_state = "active"});
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <rmm_base/rt/runtime.hpp>

#include "rmm_services_linux/types.hpp"

namespace rmm_services_linux {

template <class T>
using ServiceResult = tl::expected<T, ServiceError>;

// The operations of the service manager the agent uses; safe to call from several tasks.
class SystemdClient {
  public:
    virtual ~SystemdClient() = default;
    virtual boost::asio::awaitable<ServiceResult<std::vector<UnitState>>> list_units(
        UnitFilter filter) = 0;
    virtual boost::asio::awaitable<ServiceResult<UnitState>> status(std::string unit) = 0;
    virtual boost::asio::awaitable<ServiceResult<UnitState>> start(std::string unit) = 0;
    virtual boost::asio::awaitable<ServiceResult<UnitState>> stop(std::string unit) = 0;
    virtual boost::asio::awaitable<ServiceResult<UnitState>> restart(std::string unit) = 0;
};

struct DbusClientConfig {
    // D-Bus address of the system bus.
    std::string bus_address = "unix:path=/run/dbus/system_bus_socket";
    // Deadline of the unit actions (start, stop, restart).
    std::chrono::milliseconds call_timeout = std::chrono::seconds(30);
    // Deadlines of the unit list and of the unit lookup.
    std::chrono::milliseconds list_timeout = std::chrono::seconds(10);
    std::chrono::milliseconds load_timeout = std::chrono::seconds(30);
    // The pause between queueing a unit action and reading the unit's state.
    std::chrono::milliseconds settle = std::chrono::milliseconds(200);
};

class DbusSystemdClient final : public SystemdClient,
                                public std::enable_shared_from_this<DbusSystemdClient> {
  public:
    // Opens the connection (authentication completes with the first call); the bus error's
    // text ("connect system bus: {}") when the bus cannot be reached.
    [[nodiscard]] static tl::expected<std::shared_ptr<DbusSystemdClient>, std::string> open(
        const rmm_base::rt::Executor& ex, DbusClientConfig config = {});
    // The same as an awaitable (the bring-up's form).
    static boost::asio::awaitable<tl::expected<std::shared_ptr<DbusSystemdClient>, std::string>>
    connect(rmm_base::rt::Executor ex, DbusClientConfig config = {});

    ~DbusSystemdClient() override;

    boost::asio::awaitable<ServiceResult<std::vector<UnitState>>> list_units(
        UnitFilter filter) override;
    boost::asio::awaitable<ServiceResult<UnitState>> status(std::string unit) override;
    boost::asio::awaitable<ServiceResult<UnitState>> start(std::string unit) override;
    boost::asio::awaitable<ServiceResult<UnitState>> stop(std::string unit) override;
    boost::asio::awaitable<ServiceResult<UnitState>> restart(std::string unit) override;

    struct Bus;

  private:
    DbusSystemdClient(std::shared_ptr<Bus> bus, DbusClientConfig config);
    boost::asio::awaitable<ServiceResult<UnitState>> call_unit_action(std::string method,
                                                                      std::string unit);

    std::shared_ptr<Bus> bus_;
    DbusClientConfig config_;
};

}  // namespace rmm_services_linux
