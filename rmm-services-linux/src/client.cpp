#include "rmm_services_linux/client.hpp"

#include <poll.h>
#include <systemd/sd-bus.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <set>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <rmm_base/rt/timer.hpp>

namespace rmm_services_linux {
namespace {

namespace asio = boost::asio;
using Kind = ServiceError::Kind;

constexpr const char* kDestination = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManagerInterface = "org.freedesktop.systemd1.Manager";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
constexpr const char* kUnitInterface = "org.freedesktop.systemd1.Unit";
constexpr std::uint64_t kNoDeadline = std::numeric_limits<std::uint64_t>::max();

std::string errno_text(int r) {
    return std::strerror(r < 0 ? -r : r);
}

std::uint64_t monotonic_usec() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

ServiceError err(Kind k, std::string text) {
    return ServiceError{k, std::move(text)};
}

}  // namespace

// One reply of a call: the message (owned), or the call's failure.
struct CallReply {
    sd_bus_message* msg = nullptr;
    bool failed = false;     // an error reply or a local failure
    bool timed_out = false;  // the call's deadline passed
    std::string error_text;  // "{error name}: {message}" or the local error's text
    CallReply() = default;
    CallReply(CallReply&& o) noexcept
        : msg(std::exchange(o.msg, nullptr)),
          failed(o.failed),
          timed_out(o.timed_out),
          error_text(std::move(o.error_text)) {}
    CallReply& operator=(CallReply&&) = delete;
    ~CallReply() {
        if (msg != nullptr) sd_bus_message_unref(msg);
    }
};

struct DbusSystemdClient::Bus : std::enable_shared_from_this<Bus> {
    struct Pending {
        explicit Pending(const asio::strand<rmm_base::rt::Executor>& s) : done(s) {}
        asio::steady_timer done;
        sd_bus_slot* slot = nullptr;
        sd_bus_message* reply = nullptr;
        bool finished = false;
        std::string local_error;
    };

    Bus(sd_bus* b, const rmm_base::rt::Executor& ex)
        : bus(b), strand(asio::make_strand(ex)), fd(strand), wake(strand) {
        fd.assign(sd_bus_get_fd(bus));
    }
    ~Bus() {
        fd.release();  // the descriptor belongs to the connection
        sd_bus_flush_close_unref(bus);
    }

    static int on_reply(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* p = static_cast<Pending*>(userdata);
        p->reply = sd_bus_message_ref(m);
        p->finished = true;
        p->done.cancel();
        return 0;
    }

    // Runs on the strand: sends the call and waits for its reply (or the deadline).
    asio::awaitable<CallReply> call(std::string path, std::string interface, std::string member,
                                    std::function<int(sd_bus_message*)> append,
                                    std::uint64_t timeout_usec) {
        auto self = shared_from_this();
        CallReply out;
        sd_bus_message* m = nullptr;
        int r = sd_bus_message_new_method_call(bus, &m, kDestination, path.c_str(),
                                               interface.c_str(), member.c_str());
        if (r >= 0 && append) r = append(m);
        if (r < 0) {
            if (m != nullptr) sd_bus_message_unref(m);
            out.failed = true;
            out.error_text = errno_text(r);
            co_return out;
        }
        auto pending = std::make_shared<Pending>(strand);
        pending->done.expires_at(asio::steady_timer::time_point::max());
        const std::uint64_t started = monotonic_usec();
        r = sd_bus_call_async(bus, &pending->slot, m, &Bus::on_reply, pending.get(), timeout_usec);
        sd_bus_message_unref(m);
        if (r < 0) {
            out.failed = true;
            out.error_text = errno_text(r);
            co_return out;
        }
        waiting.insert(pending.get());
        kick();
        while (!pending->finished) {
            boost::system::error_code ec;
            co_await pending->done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        waiting.erase(pending.get());
        sd_bus_slot_unref(pending->slot);
        pending->slot = nullptr;
        if (pending->reply == nullptr) {
            out.failed = true;
            out.error_text = pending->local_error;
            co_return out;
        }
        out.msg = std::exchange(pending->reply, nullptr);
        if (sd_bus_message_is_method_error(out.msg, nullptr)) {
            const sd_bus_error* e = sd_bus_message_get_error(out.msg);
            out.failed = true;
            out.error_text = std::string(e && e->name ? e->name : "") + ": " +
                             (e && e->message ? e->message : "");
            // sd-bus answers a call whose deadline passed with a local NoReply.
            if (timeout_usec != kNoDeadline && e && e->name &&
                std::strcmp(e->name, SD_BUS_ERROR_NO_REPLY) == 0 &&
                monotonic_usec() - started + 1000 >= timeout_usec) {
                out.timed_out = true;
            }
        }
        co_return out;
    }

    // Makes the pump look at the connection again (a new call may need writing).
    void kick() {
        if (pumping) {
            boost::system::error_code ec;
            fd.cancel(ec);
            wake.cancel();
            return;
        }
        pumping = true;
        asio::co_spawn(strand, pump(shared_from_this()), asio::detached);
    }

    void fail_all(int r) {
        for (Pending* p : waiting) {
            if (p->finished) continue;
            p->finished = true;
            p->local_error = errno_text(r);
            p->done.cancel();
        }
    }

    static asio::awaitable<void> pump(std::shared_ptr<Bus> self) {
        for (;;) {
            int r = 0;
            do {
                r = sd_bus_process(self->bus, nullptr);
            } while (r > 0);
            if (r < 0) {
                self->fail_all(r);
                self->pumping = false;
                co_return;
            }
            bool open = false;
            for (Pending* p : self->waiting) open = open || !p->finished;
            if (!open) {
                self->pumping = false;
                co_return;
            }
            const int events = sd_bus_get_events(self->bus);
            std::uint64_t until = kNoDeadline;
            (void)sd_bus_get_timeout(self->bus, &until);
            std::chrono::microseconds wait = std::chrono::hours(24);
            if (until != kNoDeadline) {
                const std::uint64_t now = monotonic_usec();
                wait = std::chrono::microseconds(until > now ? until - now : 0);
            }
            self->wake.expires_after(wait);
            self->wake.async_wait([weak = std::weak_ptr<Bus>(self)](boost::system::error_code e) {
                if (e) return;
                if (auto s = weak.lock()) {
                    boost::system::error_code ignored;
                    s->fd.cancel(ignored);
                }
            });
            boost::system::error_code ec;
            const auto what = (events & POLLOUT) != 0 ? asio::posix::stream_descriptor::wait_write
                                                      : asio::posix::stream_descriptor::wait_read;
            co_await self->fd.async_wait(what, asio::redirect_error(asio::use_awaitable, ec));
            self->wake.cancel();
        }
    }

    sd_bus* bus;
    asio::strand<rmm_base::rt::Executor> strand;
    asio::posix::stream_descriptor fd;
    asio::steady_timer wake;
    bool pumping = false;
    std::set<Pending*> waiting;
};

namespace {

using Bus = DbusSystemdClient::Bus;

std::uint64_t usec_of(std::chrono::milliseconds d) {
    return static_cast<std::uint64_t>(d.count()) * 1000u;
}

asio::awaitable<CallReply> bus_call(std::shared_ptr<Bus> bus, std::string path,
                                    std::string interface, std::string member,
                                    std::function<int(sd_bus_message*)> append,
                                    std::uint64_t timeout_usec) {
    auto strand = bus->strand;
    auto op = asio::co_spawn(strand,
                             bus->call(std::move(path), std::move(interface), std::move(member),
                                       std::move(append), timeout_usec),
                             asio::use_awaitable);
    CallReply reply = co_await std::move(op);
    co_return reply;
}

// One text property of a unit object.
asio::awaitable<tl::expected<std::string, ServiceError>> read_unit_state(std::shared_ptr<Bus> bus,
                                                                         std::string path,
                                                                         std::string property) {
    auto append = [property](sd_bus_message* m) {
        return sd_bus_message_append(m, "ss", kUnitInterface, property.c_str());
    };
    auto op = bus_call(bus, path, kPropertiesInterface, "Get", append, kNoDeadline);
    CallReply reply = co_await std::move(op);
    if (reply.failed)
        co_return tl::unexpected(err(Kind::Dbus, "Get " + property + ": " + reply.error_text));
    char type = 0;
    const char* contents = nullptr;
    int r = sd_bus_message_peek_type(reply.msg, &type, &contents);
    if (r <= 0 || type != SD_BUS_TYPE_VARIANT) {
        co_return tl::unexpected(
            err(Kind::Dbus, "parse Get " + property + ": " +
                                (r < 0 ? errno_text(r) : std::string("reply is not a variant"))));
    }
    if (contents == nullptr || std::strcmp(contents, "s") != 0) {
        co_return tl::unexpected(err(Kind::Dbus, "coerce " + property +
                                                     " to String: value has type " +
                                                     std::string(contents ? contents : "?")));
    }
    const char* value = nullptr;
    r = sd_bus_message_read(reply.msg, "v", "s", &value);
    if (r < 0)
        co_return tl::unexpected(err(Kind::Dbus, "parse Get " + property + ": " + errno_text(r)));
    co_return std::string(value != nullptr ? value : "");
}

}  // namespace

tl::expected<std::shared_ptr<DbusSystemdClient>, std::string> DbusSystemdClient::open(
    const rmm_base::rt::Executor& ex, DbusClientConfig config) {
    sd_bus* b = nullptr;
    int r = sd_bus_new(&b);
    if (r >= 0) r = sd_bus_set_address(b, config.bus_address.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(b, 1);
    if (r >= 0) r = sd_bus_start(b);
    if (r < 0) {
        if (b != nullptr) sd_bus_unref(b);
        return tl::unexpected("connect system bus: " + errno_text(r));
    }
    auto bus = std::make_shared<Bus>(b, ex);
    return std::shared_ptr<DbusSystemdClient>(
        new DbusSystemdClient(std::move(bus), std::move(config)));
}

asio::awaitable<tl::expected<std::shared_ptr<DbusSystemdClient>, std::string>>
DbusSystemdClient::connect(rmm_base::rt::Executor ex, DbusClientConfig config) {
    co_return open(ex, std::move(config));
}

DbusSystemdClient::DbusSystemdClient(std::shared_ptr<Bus> bus, DbusClientConfig config)
    : bus_(std::move(bus)), config_(std::move(config)) {}

DbusSystemdClient::~DbusSystemdClient() = default;

asio::awaitable<ServiceResult<std::vector<UnitState>>> DbusSystemdClient::list_units(
    UnitFilter filter) {
    auto op = bus_call(bus_, kManagerPath, kManagerInterface, "ListUnits", {},
                       usec_of(config_.list_timeout));
    CallReply reply = co_await std::move(op);
    if (reply.timed_out) co_return tl::unexpected(err(Kind::Timeout, "ListUnits"));
    if (reply.failed)
        co_return tl::unexpected(err(Kind::CallFailed, "ListUnits: " + reply.error_text));
    std::vector<UnitState> out;
    int r = sd_bus_message_enter_container(reply.msg, SD_BUS_TYPE_ARRAY, "(ssssssouso)");
    if (r < 0) co_return tl::unexpected(err(Kind::Dbus, "ListUnits parse: " + errno_text(r)));
    for (;;) {
        const char *name = nullptr, *desc = nullptr, *load = nullptr, *active = nullptr,
                   *sub = nullptr, *following = nullptr, *unit_path = nullptr, *job_type = nullptr,
                   *job_path = nullptr;
        std::uint32_t job_id = 0;
        r = sd_bus_message_read(reply.msg, "(ssssssouso)", &name, &desc, &load, &active, &sub,
                                &following, &unit_path, &job_id, &job_type, &job_path);
        if (r < 0) co_return tl::unexpected(err(Kind::Dbus, "ListUnits parse: " + errno_text(r)));
        if (r == 0) break;
        if (!filter_keeps(filter, name, load, active)) continue;
        UnitState u;
        u.name = name;
        u.load_state = load;
        u.active_state = active;
        u.sub_state = sub;
        u.description = std::string(desc);
        out.push_back(std::move(u));
    }
    co_return out;
}

asio::awaitable<ServiceResult<UnitState>> DbusSystemdClient::status(std::string unit) {
    auto append = [unit](sd_bus_message* m) { return sd_bus_message_append(m, "s", unit.c_str()); };
    auto op = bus_call(bus_, kManagerPath, kManagerInterface, "LoadUnit", append,
                       usec_of(config_.load_timeout));
    CallReply reply = co_await std::move(op);
    if (reply.timed_out) co_return tl::unexpected(err(Kind::Timeout, "LoadUnit " + unit));
    if (reply.failed)
        co_return tl::unexpected(map_systemd_error("LoadUnit", unit, reply.error_text));
    const char* path = nullptr;
    int r = sd_bus_message_read(reply.msg, "o", &path);
    if (r <= 0) {
        co_return tl::unexpected(err(
            Kind::Dbus,
            "LoadUnit reply parse: " + (r < 0 ? errno_text(r) : std::string("no object path"))));
    }
    const std::string unit_path = path;
    UnitState st;
    std::string* required[] = {&st.name, &st.load_state, &st.active_state, &st.sub_state};
    const char* required_names[] = {"Id", "LoadState", "ActiveState", "SubState"};
    for (std::size_t i = 0; i < 4; ++i) {
        auto read = read_unit_state(bus_, unit_path, required_names[i]);
        auto v = co_await std::move(read);
        if (!v) co_return tl::unexpected(std::move(v.error()));
        *required[i] = std::move(*v);
    }
    auto read_file_state = read_unit_state(bus_, unit_path, "UnitFileState");
    auto file_state = co_await std::move(read_file_state);
    if (file_state) st.unit_file_state = std::move(*file_state);
    auto read_desc = read_unit_state(bus_, unit_path, "Description");
    auto desc = co_await std::move(read_desc);
    if (desc) st.description = std::move(*desc);
    co_return st;
}

asio::awaitable<ServiceResult<UnitState>> DbusSystemdClient::call_unit_action(std::string method,
                                                                              std::string unit) {
    auto append = [unit](sd_bus_message* m) {
        return sd_bus_message_append(m, "ss", unit.c_str(), "replace");
    };
    auto op = bus_call(bus_, kManagerPath, kManagerInterface, method, append,
                       usec_of(config_.call_timeout));
    CallReply reply = co_await std::move(op);
    if (reply.timed_out) co_return tl::unexpected(err(Kind::Timeout, method + " " + unit));
    if (reply.failed) co_return tl::unexpected(map_systemd_error(method, unit, reply.error_text));
    const char* job = nullptr;
    int r = sd_bus_message_read(reply.msg, "o", &job);
    if (r <= 0) {
        co_return tl::unexpected(err(
            Kind::Dbus,
            method + " reply parse: " + (r < 0 ? errno_text(r) : std::string("no object path"))));
    }
    co_await rmm_base::rt::sleep(config_.settle);
    auto st = status(unit);
    auto result = co_await std::move(st);
    co_return result;
}

asio::awaitable<ServiceResult<UnitState>> DbusSystemdClient::start(std::string unit) {
    auto op = call_unit_action("StartUnit", std::move(unit));
    auto r = co_await std::move(op);
    co_return r;
}
asio::awaitable<ServiceResult<UnitState>> DbusSystemdClient::stop(std::string unit) {
    auto op = call_unit_action("StopUnit", std::move(unit));
    auto r = co_await std::move(op);
    co_return r;
}
asio::awaitable<ServiceResult<UnitState>> DbusSystemdClient::restart(std::string unit) {
    auto op = call_unit_action("RestartUnit", std::move(unit));
    auto r = co_await std::move(op);
    co_return r;
}

}  // namespace rmm_services_linux
