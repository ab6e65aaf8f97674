// A private system bus with a stand-in for the service manager ("org.freedesktop.systemd1")
// on it, for tests of the agent's service-manager client and of the real `systemctl` and
// `systemd-run`.
//
// `PrivateSystemBus::enter()` moves the calling process (call it before any thread starts)
// into a private mount namespace with tmpfs over /run/dbus and /run/systemd and an empty
// /run/systemd/system, and starts `dbus-daemon` (type system) at
// /run/dbus/system_bus_socket. `FakeSystemd` then serves the manager on its own thread:
//
//   auto bus = rmm_testing::PrivateSystemBus::enter();   // needs root
//   rmm_testing::FakeSystemd sd;
//   sd.add_unit({.name = "nginx.service", .description = "web server"});
//   ... `systemctl start nginx` now reaches `sd` ...
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace rmm_testing {

// The bus daemon of the private namespace (killed by the destructor).
class PrivateSystemBus {
  public:
    static constexpr const char* kAddress = "unix:path=/run/dbus/system_bus_socket";
    // Why the bus cannot be made here (not root, no dbus-daemon), or none.
    static std::optional<std::string> unavailable();
    // Enters the namespace (once per process) and starts the daemon; throws on failure.
    static std::unique_ptr<PrivateSystemBus> enter();
    ~PrivateSystemBus();
    pid_t daemon_pid() const noexcept { return pid_; }

  private:
    PrivateSystemBus() = default;
    pid_t pid_ = -1;
};

struct FakeUnit {
    std::string name;
    std::string description;
    std::string load_state = "loaded";
    std::string active_state = "active";
    std::string sub_state = "running";
    std::string unit_file_state = "enabled";
    std::string fragment_path;
    std::string user;
    std::uint32_t main_pid = 0;
    std::vector<std::string> aliases;  // other names of the unit (its "Id" stays `name`)
    bool fails_to_start = false;       // start jobs end with the result "failed"
};

// A unit started with StartTransientUnit: its name and ExecStart command lines.
struct TransientUnit {
    std::string name;
    std::vector<std::vector<std::string>> exec_start;
    std::vector<std::string> properties;  // the property names sent
};

class FakeSystemd {
  public:
    explicit FakeSystemd(std::string address = PrivateSystemBus::kAddress);
    ~FakeSystemd();
    FakeSystemd(const FakeSystemd&) = delete;
    FakeSystemd& operator=(const FakeSystemd&) = delete;

    void add_unit(FakeUnit unit);
    std::optional<FakeUnit> unit(const std::string& name) const;

    // Delays the reply of ListUnits (and of the pattern listings).
    void set_list_delay(std::chrono::milliseconds d);
    // Delays the replies of StartUnit, StopUnit and RestartUnit.
    void set_action_delay(std::chrono::milliseconds d);
    // Sends no JobRemoved for new jobs.
    void set_withhold_job_removed(bool withhold);
    // Answers `method` (a Manager method) with this D-Bus error.
    void fail_method(const std::string& method, const std::string& error_name,
                     const std::string& message);
    // Answers Properties.Get of this Unit property with an error.
    void fail_property(const std::string& property);

    // The method calls received, as "Member arg" (first text argument when any).
    std::vector<std::string> calls() const;
    std::vector<TransientUnit> transient_units() const;
    // Waits until the fake has its name on the bus.
    bool wait_ready(std::chrono::milliseconds timeout) const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace rmm_testing
