#include "rmm_testing/fake_systemd.hpp"
#include "rmm_testing/mount_ns.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>

namespace rmm_testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kUnitPrefix = "/org/freedesktop/systemd1/unit";
constexpr const char* kBusConfig =
    R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";

bool socket_answers(const char* path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path, sizeof(addr.sun_path) - 1);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return ok;
}

void must(int r, const char* what) {
    if (r < 0) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

// --- the private bus ------------------------------------------------------------------------

std::optional<std::string> PrivateSystemBus::unavailable() {
    if (auto why = mount_ns_unavailable()) return why;
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0) return "dbus-daemon is missing";
    return std::nullopt;
}

std::unique_ptr<PrivateSystemBus> PrivateSystemBus::enter() {
    static bool entered = false;
    if (!entered) {
        must(::unshare(CLONE_NEWNS), "unshare");
        must(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), "make / private");
        for (const char* dir : {"/run/dbus", "/run/systemd"}) {
            fs::create_directories(dir);
            must(::mount("tmpfs", dir, "tmpfs", 0, "mode=0755"), dir);
        }
        fs::create_directories("/run/systemd/system");
        entered = true;
    }
    std::error_code ec;
    fs::remove("/run/dbus/system_bus_socket", ec);
    std::ofstream("/run/dbus/test-system-bus.conf", std::ios::trunc) << kBusConfig;

    std::unique_ptr<PrivateSystemBus> bus(new PrivateSystemBus());
    bus->pid_ = ::fork();
    if (bus->pid_ < 0) throw std::runtime_error("fork dbus-daemon");
    if (bus->pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::execl("/usr/bin/dbus-daemon", "dbus-daemon", "--nofork", "--nopidfile",
                "--config-file=/run/dbus/test-system-bus.conf", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (!socket_answers("/run/dbus/system_bus_socket")) {
        if (Clock::now() > until) throw std::runtime_error("dbus-daemon did not come up");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return bus;
}

PrivateSystemBus::~PrivateSystemBus() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int st = 0;
        ::waitpid(pid_, &st, 0);
    }
}

// --- the fake manager -----------------------------------------------------------------------

struct FakeSystemd::Impl {
    struct Deferred {
        Clock::time_point due;
        std::function<void()> run;
    };

    std::string address;
    sd_bus* bus = nullptr;
    int wake_fd = -1;
    std::thread thread;
    std::atomic<bool> stop{false};
    std::atomic<bool> ready{false};

    mutable std::mutex mu;
    std::vector<FakeUnit> units;
    std::vector<std::string> calls;
    std::vector<TransientUnit> transients;
    std::map<std::string, std::pair<std::string, std::string>> failing_methods;
    std::vector<std::string> failing_properties;
    std::chrono::milliseconds list_delay{0};
    std::chrono::milliseconds action_delay{0};
    bool withhold_job_removed = false;
    std::uint32_t next_job = 1;
    std::vector<Deferred> deferred;  // bus thread only

    // --- lookups (mu held) ---
    FakeUnit* find(const std::string& name) {
        for (auto& u : units) {
            if (u.name == name) return &u;
            for (const auto& a : u.aliases)
                if (a == name) return &u;
        }
        return nullptr;
    }
    FakeUnit synth(const std::string& name) {
        FakeUnit u;
        u.name = name;
        u.description = name;
        u.load_state = "not-found";
        u.active_state = "inactive";
        u.sub_state = "dead";
        u.unit_file_state = "";
        return u;
    }
    FakeUnit unit_at(const char* path) {
        char* name = nullptr;
        std::string n;
        if (sd_bus_path_decode(path, kUnitPrefix, &name) > 0 && name != nullptr) n = name;
        std::free(name);
        std::lock_guard lk(mu);
        if (FakeUnit* u = find(n)) return *u;
        return synth(n);
    }
    static std::string unit_path(const std::string& name) {
        char* p = nullptr;
        sd_bus_path_encode(kUnitPrefix, name.c_str(), &p);
        std::string out = p != nullptr ? p : kUnitPrefix;
        std::free(p);
        return out;
    }

    void record(sd_bus_message* m) {
        std::string line = sd_bus_message_get_member(m) ? sd_bus_message_get_member(m) : "";
        char type = 0;
        const char* contents = nullptr;
        if (sd_bus_message_peek_type(m, &type, &contents) > 0 && type == 's') {
            const char* s = nullptr;
            if (sd_bus_message_read_basic(m, 's', &s) > 0 && s) line += std::string(" ") + s;
            sd_bus_message_rewind(m, true);
        }
        std::lock_guard lk(mu);
        calls.push_back(line);
    }
    // The configured error for a method, or none.
    bool configured_error(sd_bus_message* m, sd_bus_error* e) {
        std::lock_guard lk(mu);
        auto it = failing_methods.find(sd_bus_message_get_member(m));
        if (it == failing_methods.end()) return false;
        sd_bus_error_set(e, it->second.first.c_str(), it->second.second.c_str());
        return true;
    }
    void later(std::chrono::milliseconds d, std::function<void()> fn) {
        deferred.push_back({Clock::now() + d, std::move(fn)});
    }

    // --- Manager methods ---
    static Impl* self(void* u) { return static_cast<Impl*>(u); }

    static int reply_units(sd_bus_message* call, Impl* s, const std::vector<std::string>& states,
                           const std::vector<std::string>& patterns) {
        sd_bus_message* reply = nullptr;
        int r = sd_bus_message_new_method_return(call, &reply);
        if (r < 0) return r;
        sd_bus_message_open_container(reply, 'a', "(ssssssouso)");
        std::vector<FakeUnit> snapshot;
        {
            std::lock_guard lk(s->mu);
            snapshot = s->units;
        }
        for (const auto& u : snapshot) {
            auto match = [&](const std::vector<std::string>& set, const std::string& a,
                             const std::string& b, const std::string& c) {
                if (set.empty()) return true;
                for (const auto& x : set)
                    if (x == a || x == b || x == c) return true;
                return false;
            };
            if (!match(states, u.load_state, u.active_state, u.sub_state)) continue;
            if (!patterns.empty()) {
                bool hit = false;
                for (const auto& p : patterns) hit = hit || p == u.name;
                if (!hit) continue;
            }
            const std::string path = unit_path(u.name);
            sd_bus_message_append(reply, "(ssssssouso)", u.name.c_str(), u.description.c_str(),
                                  u.load_state.c_str(), u.active_state.c_str(), u.sub_state.c_str(),
                                  "", path.c_str(), 0u, "", "/");
        }
        sd_bus_message_close_container(reply);
        r = sd_bus_send(nullptr, reply, nullptr);
        sd_bus_message_unref(reply);
        return r;
    }

    static std::vector<std::string> read_strv(sd_bus_message* m) {
        std::vector<std::string> out;
        char** v = nullptr;
        if (sd_bus_message_read_strv(m, &v) >= 0 && v != nullptr) {
            for (char** p = v; *p; ++p) {
                out.emplace_back(*p);
                std::free(*p);
            }
            std::free(v);
        }
        return out;
    }

    static int m_list(sd_bus_message* m, void* u, sd_bus_error* e) {
        Impl* s = self(u);
        s->record(m);
        if (s->configured_error(m, e)) return -EIO;
        std::vector<std::string> states, patterns;
        const std::string member = sd_bus_message_get_member(m);
        if (member == "ListUnitsFiltered") states = read_strv(m);
        if (member == "ListUnitsByPatterns") {
            states = read_strv(m);
            patterns = read_strv(m);
        }
        std::chrono::milliseconds delay;
        {
            std::lock_guard lk(s->mu);
            delay = s->list_delay;
        }
        if (delay.count() == 0) return reply_units(m, s, states, patterns);
        sd_bus_message_ref(m);
        s->later(delay, [m, s, states, patterns] {
            reply_units(m, s, states, patterns);
            sd_bus_message_unref(m);
        });
        return 1;
    }

    static int m_load(sd_bus_message* m, void* u, sd_bus_error* e) {
        Impl* s = self(u);
        s->record(m);
        if (s->configured_error(m, e)) return -EIO;
        const char* name = nullptr;
        int r = sd_bus_message_read(m, "s", &name);
        if (r < 0) return r;
        std::string primary = name;
        {
            std::lock_guard lk(s->mu);
            FakeUnit* unit = s->find(name);
            if (unit != nullptr) {
                primary = unit->name;
            } else if (std::string(sd_bus_message_get_member(m)) == "GetUnit") {
                return sd_bus_error_setf(e, "org.freedesktop.systemd1.NoSuchUnit",
                                         "Unit %s not loaded.", name);
            }
        }
        return sd_bus_reply_method_return(m, "o", unit_path(primary).c_str());
    }

    void finish_job(std::uint32_t id, const std::string& unit, const std::string& result) {
        const std::string job = "/org/freedesktop/systemd1/job/" + std::to_string(id);
        sd_bus_emit_signal(bus, "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager",
                           "JobRemoved", "uoss", id, job.c_str(), unit.c_str(), result.c_str());
    }

    static int m_action(sd_bus_message* m, void* u, sd_bus_error* e) {
        Impl* s = self(u);
        s->record(m);
        if (s->configured_error(m, e)) return -EIO;
        const char *name = nullptr, *mode = nullptr;
        int r = sd_bus_message_read(m, "ss", &name, &mode);
        if (r < 0) return r;
        const std::string member = sd_bus_message_get_member(m);
        std::string result = "done";
        std::string primary = name;
        std::uint32_t id = 0;
        bool withhold = false;
        std::chrono::milliseconds delay{0};
        {
            std::lock_guard lk(s->mu);
            FakeUnit* unit = s->find(name);
            if (unit == nullptr || unit->load_state == "not-found") {
                return sd_bus_error_setf(e, "org.freedesktop.systemd1.NoSuchUnit",
                                         "Unit %s not found.", name);
            }
            primary = unit->name;
            if (member == "StopUnit") {
                unit->active_state = "inactive";
                unit->sub_state = "dead";
                unit->main_pid = 0;
            } else if (unit->fails_to_start) {
                unit->active_state = "failed";
                unit->sub_state = "failed";
                result = "failed";
            } else {
                unit->active_state = "active";
                unit->sub_state = "running";
            }
            id = s->next_job++;
            withhold = s->withhold_job_removed;
            delay = s->action_delay;
        }
        const std::string job = "/org/freedesktop/systemd1/job/" + std::to_string(id);
        auto answer = [s, m, job, id, primary, result, withhold] {
            sd_bus_reply_method_return(m, "o", job.c_str());
            if (!withhold) s->finish_job(id, primary, result);
            sd_bus_message_unref(m);
        };
        sd_bus_message_ref(m);
        if (delay.count() == 0) {
            answer();
        } else {
            s->later(delay, answer);
        }
        return 1;
    }

    static int m_unit_files(sd_bus_message* m, void* u, sd_bus_error* e) {
        Impl* s = self(u);
        s->record(m);
        if (s->configured_error(m, e)) return -EIO;
        const std::string member = sd_bus_message_get_member(m);
        const bool enable = member.rfind("Enable", 0) == 0;
        auto names = read_strv(m);
        std::vector<std::string> done;
        {
            std::lock_guard lk(s->mu);
            for (const auto& n : names) {
                FakeUnit* unit = s->find(n);
                if (unit == nullptr || unit->load_state == "not-found") {
                    return sd_bus_error_setf(e, "org.freedesktop.DBus.Error.FileNotFound",
                                             "Unit file %s does not exist.", n.c_str());
                }
                unit->unit_file_state = enable ? "enabled" : "disabled";
                done.push_back(unit->name);
            }
        }
        sd_bus_message* reply = nullptr;
        int r = sd_bus_message_new_method_return(m, &reply);
        if (r < 0) return r;
        if (enable) sd_bus_message_append(reply, "b", 1);
        sd_bus_message_open_container(reply, 'a', "(sss)");
        for (const auto& n : done) {
            const std::string link = "/etc/systemd/system/multi-user.target.wants/" + n;
            const std::string target = "/lib/systemd/system/" + n;
            if (enable)
                sd_bus_message_append(reply, "(sss)", "symlink", link.c_str(), target.c_str());
            else
                sd_bus_message_append(reply, "(sss)", "unlink", link.c_str(), "");
        }
        sd_bus_message_close_container(reply);
        r = sd_bus_send(nullptr, reply, nullptr);
        sd_bus_message_unref(reply);
        return r;
    }

    static int m_plain(sd_bus_message* m, void* u, sd_bus_error* e) {
        Impl* s = self(u);
        s->record(m);
        if (s->configured_error(m, e)) return -EIO;
        return sd_bus_reply_method_return(m, "");
    }

    static int m_transient(sd_bus_message* m, void* u, sd_bus_error* e) {
        Impl* s = self(u);
        s->record(m);
        if (s->configured_error(m, e)) return -EIO;
        const char *name = nullptr, *mode = nullptr;
        int r = sd_bus_message_read(m, "ss", &name, &mode);
        if (r < 0) return r;
        TransientUnit t;
        t.name = name;
        r = sd_bus_message_enter_container(m, 'a', "(sv)");
        if (r < 0) return r;
        while ((r = sd_bus_message_enter_container(m, 'r', "sv")) > 0) {
            const char* prop = nullptr;
            sd_bus_message_read(m, "s", &prop);
            t.properties.emplace_back(prop);
            if (std::string(prop) == "ExecStart") {
                sd_bus_message_enter_container(m, 'v', "a(sasb)");
                sd_bus_message_enter_container(m, 'a', "(sasb)");
                while (sd_bus_message_enter_container(m, 'r', "sasb") > 0) {
                    const char* path = nullptr;
                    sd_bus_message_read(m, "s", &path);
                    t.exec_start.push_back(read_strv(m));
                    int ignore = 0;
                    sd_bus_message_read(m, "b", &ignore);
                    sd_bus_message_exit_container(m);
                }
                sd_bus_message_exit_container(m);
                sd_bus_message_exit_container(m);
            } else {
                sd_bus_message_skip(m, "v");
            }
            sd_bus_message_exit_container(m);
        }
        sd_bus_message_exit_container(m);
        std::uint32_t id = 0;
        bool withhold = false;
        {
            std::lock_guard lk(s->mu);
            s->transients.push_back(t);
            id = s->next_job++;
            withhold = s->withhold_job_removed;
        }
        const std::string job = "/org/freedesktop/systemd1/job/" + std::to_string(id);
        r = sd_bus_reply_method_return(m, "o", job.c_str());
        if (!withhold) s->finish_job(id, t.name, "done");
        return r;
    }

    // --- unit properties ---
    static int p_unit(sd_bus*, const char* path, const char*, const char* property,
                      sd_bus_message* reply, void* u, sd_bus_error* e) {
        Impl* s = self(u);
        {
            std::lock_guard lk(s->mu);
            for (const auto& f : s->failing_properties) {
                if (f == property)
                    return sd_bus_error_setf(e, "org.freedesktop.DBus.Error.AccessDenied",
                                             "Reading %s is refused", property);
            }
        }
        const FakeUnit unit = s->unit_at(path);
        const std::string p = property;
        if (p == "Id") return sd_bus_message_append(reply, "s", unit.name.c_str());
        if (p == "Description") return sd_bus_message_append(reply, "s", unit.description.c_str());
        if (p == "LoadState") return sd_bus_message_append(reply, "s", unit.load_state.c_str());
        if (p == "ActiveState") return sd_bus_message_append(reply, "s", unit.active_state.c_str());
        if (p == "SubState") return sd_bus_message_append(reply, "s", unit.sub_state.c_str());
        if (p == "UnitFileState")
            return sd_bus_message_append(reply, "s", unit.unit_file_state.c_str());
        if (p == "FragmentPath")
            return sd_bus_message_append(reply, "s", unit.fragment_path.c_str());
        if (p == "NeedDaemonReload") return sd_bus_message_append(reply, "b", 0);
        if (p == "User") return sd_bus_message_append(reply, "s", unit.user.c_str());
        if (p == "MainPID") return sd_bus_message_append(reply, "u", unit.main_pid);
        if (p == "Result")
            return sd_bus_message_append(reply, "s",
                                         unit.active_state == "failed" ? "exit-code" : "success");
        if (p == "Names") {
            std::vector<const char*> v{unit.name.c_str()};
            for (const auto& a : unit.aliases) v.push_back(a.c_str());
            v.push_back(nullptr);
            return sd_bus_message_append_strv(reply, const_cast<char**>(v.data()));
        }
        return sd_bus_error_setf(e, "org.freedesktop.DBus.Error.UnknownProperty",
                                 "Unknown property %s", property);
    }

    static int find_unit(sd_bus*, const char* path, const char*, void* u, void** found,
                         sd_bus_error*) {
        char* name = nullptr;
        if (sd_bus_path_decode(path, kUnitPrefix, &name) <= 0 || name == nullptr) return 0;
        std::free(name);
        *found = u;
        return 1;
    }

    void loop();
};

namespace {

const sd_bus_vtable kManagerVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("ListUnits", "", "a(ssssssouso)", FakeSystemd::Impl::m_list,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ListUnitsFiltered", "as", "a(ssssssouso)", FakeSystemd::Impl::m_list,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ListUnitsByPatterns", "asas", "a(ssssssouso)", FakeSystemd::Impl::m_list,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("LoadUnit", "s", "o", FakeSystemd::Impl::m_load, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetUnit", "s", "o", FakeSystemd::Impl::m_load, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("StartUnit", "ss", "o", FakeSystemd::Impl::m_action, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("StopUnit", "ss", "o", FakeSystemd::Impl::m_action, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("RestartUnit", "ss", "o", FakeSystemd::Impl::m_action,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("EnableUnitFiles", "asbb", "ba(sss)", FakeSystemd::Impl::m_unit_files,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("DisableUnitFiles", "asb", "a(sss)", FakeSystemd::Impl::m_unit_files,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Reload", "", "", FakeSystemd::Impl::m_plain, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Subscribe", "", "", FakeSystemd::Impl::m_plain, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Unsubscribe", "", "", FakeSystemd::Impl::m_plain, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("StartTransientUnit", "ssa(sv)a(sa(sv))", "o", FakeSystemd::Impl::m_transient,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("JobRemoved", "uoss", 0),
    SD_BUS_VTABLE_END};

#define RMM_UNIT_PROP(name, sig) \
    SD_BUS_PROPERTY(name, sig, FakeSystemd::Impl::p_unit, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE)

const sd_bus_vtable kUnitVtable[] = {SD_BUS_VTABLE_START(0),
                                     RMM_UNIT_PROP("Id", "s"),
                                     RMM_UNIT_PROP("Names", "as"),
                                     RMM_UNIT_PROP("Description", "s"),
                                     RMM_UNIT_PROP("LoadState", "s"),
                                     RMM_UNIT_PROP("ActiveState", "s"),
                                     RMM_UNIT_PROP("SubState", "s"),
                                     RMM_UNIT_PROP("UnitFileState", "s"),
                                     RMM_UNIT_PROP("FragmentPath", "s"),
                                     RMM_UNIT_PROP("NeedDaemonReload", "b"),
                                     SD_BUS_VTABLE_END};

const sd_bus_vtable kServiceVtable[] = {SD_BUS_VTABLE_START(0), RMM_UNIT_PROP("MainPID", "u"),
                                        RMM_UNIT_PROP("User", "s"), RMM_UNIT_PROP("Result", "s"),
                                        SD_BUS_VTABLE_END};

}  // namespace

void FakeSystemd::Impl::loop() {
    while (!stop.load()) {
        int r = 0;
        do {
            r = sd_bus_process(bus, nullptr);
        } while (r > 0);
        if (r < 0) return;
        const auto now = Clock::now();
        for (std::size_t i = 0; i < deferred.size();) {
            if (deferred[i].due <= now) {
                auto fn = std::move(deferred[i].run);
                deferred.erase(deferred.begin() + static_cast<std::ptrdiff_t>(i));
                fn();
            } else {
                ++i;
            }
        }
        sd_bus_flush(bus);
        int timeout_ms = 200;
        for (const auto& d : deferred) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(d.due - Clock::now()).count();
            timeout_ms = static_cast<int>(std::min<long>(timeout_ms, std::max<long>(0, left)));
        }
        std::uint64_t until = 0;
        if (sd_bus_get_timeout(bus, &until) >= 0 && until != UINT64_MAX) {
            timespec ts{};
            clock_gettime(CLOCK_MONOTONIC, &ts);
            const std::uint64_t nowus = static_cast<std::uint64_t>(ts.tv_sec) * 1000000u +
                                        static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
            const std::uint64_t left = until > nowus ? (until - nowus) / 1000u : 0;
            timeout_ms = std::min<int>(timeout_ms, static_cast<int>(left));
        }
        pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0},
                         {wake_fd, POLLIN, 0}};
        ::poll(fds, 2, timeout_ms);
    }
}

FakeSystemd::FakeSystemd(std::string address) : impl_(std::make_unique<Impl>()) {
    Impl& s = *impl_;
    s.address = std::move(address);
    s.wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int r = sd_bus_new(&s.bus);
    if (r >= 0) r = sd_bus_set_address(s.bus, s.address.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(s.bus, 1);
    if (r >= 0) r = sd_bus_start(s.bus);
    if (r >= 0)
        r = sd_bus_add_object_vtable(s.bus, nullptr, "/org/freedesktop/systemd1",
                                     "org.freedesktop.systemd1.Manager", kManagerVtable, &s);
    if (r >= 0)
        r = sd_bus_add_fallback_vtable(s.bus, nullptr, kUnitPrefix, "org.freedesktop.systemd1.Unit",
                                       kUnitVtable, Impl::find_unit, &s);
    if (r >= 0)
        r = sd_bus_add_fallback_vtable(s.bus, nullptr, kUnitPrefix,
                                       "org.freedesktop.systemd1.Service", kServiceVtable,
                                       Impl::find_unit, &s);
    if (r >= 0) r = sd_bus_request_name(s.bus, "org.freedesktop.systemd1", 0);
    if (r < 0) throw std::runtime_error(std::string("fake systemd: ") + std::strerror(-r));
    s.ready = true;
    s.thread = std::thread([&s] { s.loop(); });
}

FakeSystemd::~FakeSystemd() {
    impl_->stop = true;
    const std::uint64_t one = 1;
    (void)!::write(impl_->wake_fd, &one, sizeof(one));
    if (impl_->thread.joinable()) impl_->thread.join();
    for (auto& d : impl_->deferred) d.run();
    sd_bus_flush_close_unref(impl_->bus);
    ::close(impl_->wake_fd);
}

void FakeSystemd::add_unit(FakeUnit unit) {
    std::lock_guard lk(impl_->mu);
    impl_->units.push_back(std::move(unit));
}
std::optional<FakeUnit> FakeSystemd::unit(const std::string& name) const {
    std::lock_guard lk(impl_->mu);
    if (FakeUnit* u = impl_->find(name)) return *u;
    return std::nullopt;
}
void FakeSystemd::set_list_delay(std::chrono::milliseconds d) {
    std::lock_guard lk(impl_->mu);
    impl_->list_delay = d;
}
void FakeSystemd::set_action_delay(std::chrono::milliseconds d) {
    std::lock_guard lk(impl_->mu);
    impl_->action_delay = d;
}
void FakeSystemd::set_withhold_job_removed(bool withhold) {
    std::lock_guard lk(impl_->mu);
    impl_->withhold_job_removed = withhold;
}
void FakeSystemd::fail_method(const std::string& method, const std::string& error_name,
                              const std::string& message) {
    std::lock_guard lk(impl_->mu);
    impl_->failing_methods[method] = {error_name, message};
}
void FakeSystemd::fail_property(const std::string& property) {
    std::lock_guard lk(impl_->mu);
    impl_->failing_properties.push_back(property);
}
std::vector<std::string> FakeSystemd::calls() const {
    std::lock_guard lk(impl_->mu);
    return impl_->calls;
}
std::vector<TransientUnit> FakeSystemd::transient_units() const {
    std::lock_guard lk(impl_->mu);
    return impl_->transients;
}
bool FakeSystemd::wait_ready(std::chrono::milliseconds) const {
    return impl_->ready.load();
}

}  // namespace rmm_testing
