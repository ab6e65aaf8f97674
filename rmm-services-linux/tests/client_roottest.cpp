// The service-manager client against the fake manager on a private system bus, and the
// real `systemctl` against the same fake.
#include <gtest/gtest.h>

#include <rmm_base/rt.hpp>
#include <rmm_testing/fake_systemd.hpp>

#include "rmm_services_linux/client.hpp"

namespace {

namespace rt = rmm_base::rt;
namespace rsl = rmm_services_linux;
using namespace std::chrono_literals;
using Kind = rsl::ServiceError::Kind;

class ClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (auto why = rmm_testing::PrivateSystemBus::unavailable()) GTEST_SKIP() << *why;
        bus_ = rmm_testing::PrivateSystemBus::enter();
        fake_ = std::make_unique<rmm_testing::FakeSystemd>();
        fake_->add_unit({.name = "sshd.service", .description = "OpenSSH server"});
        fake_->add_unit({.name = "foo.socket", .description = "foo socket"});
        fake_->add_unit({.name = "foo.timer", .description = "foo timer"});
        fake_->add_unit({.name = "slow.service",
                         .description = "starting",
                         .active_state = "activating",
                         .sub_state = "start"});
        fake_->add_unit({.name = "gone.service",
                         .description = "",
                         .load_state = "not-found",
                         .active_state = "inactive",
                         .sub_state = "dead"});
        fake_->add_unit({.name = "dbus-broker.service",
                         .description = "D-Bus broker",
                         .aliases = {"dbus.service"}});
        auto made = rt::Runtime::create({.worker_threads = 2, .blocking_threads = 2});
        ASSERT_TRUE(made);
        runtime_ = std::move(*made);
    }
    void TearDown() override {
        if (runtime_) runtime_->shutdown();
        fake_.reset();
        bus_.reset();
    }
    std::shared_ptr<rsl::DbusSystemdClient> client(rsl::DbusClientConfig cfg = {}) {
        auto c = rsl::DbusSystemdClient::open(runtime_->executor(), cfg);
        EXPECT_TRUE(c) << c.error();
        return c ? *c : nullptr;
    }
    template <class T>
    T run(boost::asio::awaitable<T> op) {
        return runtime_->block_on(std::move(op));
    }
    std::vector<std::string> names(const std::vector<rsl::UnitState>& units) {
        std::vector<std::string> out;
        for (const auto& u : units) out.push_back(u.name);
        return out;
    }

    std::unique_ptr<rmm_testing::PrivateSystemBus> bus_;
    std::unique_ptr<rmm_testing::FakeSystemd> fake_;
    std::unique_ptr<rt::Runtime> runtime_;
};

TEST_F(ClientTest, ListUnitsAppliesTheFilterInListingOrder) {
    auto c = client();
    using V = std::vector<std::string>;
    struct Case {
        rsl::UnitFilter filter;
        V expected;
    };
    const std::vector<Case> cases = {
        {{},
         {"sshd.service", "foo.socket", "foo.timer", "slow.service", "gone.service",
          "dbus-broker.service"}},
        {{.active_state = "active", .load_state = "loaded"},
         {"sshd.service", "foo.socket", "foo.timer", "dbus-broker.service"}},
        {{.names = V{"sshd"}}, {"sshd.service"}},
        {{.names = V{"sshd.service"}}, {"sshd.service"}},
        {{.names = V{"foo"}}, {}},
        {{.names = V{"foo.socket"}}, {"foo.socket"}},
        {{.names = V{"SSHD"}}, {}},
        {{.names = V{}}, {}},
        {{.names = V{"slow", "sshd"}, .active_state = "active"}, {"sshd.service"}},
    };
    for (const auto& c2 : cases) {
        auto listed = run(c->list_units(c2.filter));
        ASSERT_TRUE(listed) << listed.error().to_string();
        EXPECT_EQ(names(*listed), c2.expected);
    }
    auto all = run(c->list_units({}));
    ASSERT_TRUE(all);
    EXPECT_EQ((*all)[0].description, std::optional<std::string>("OpenSSH server"));
    EXPECT_EQ((*all)[0].sub_state, "running");
    EXPECT_FALSE((*all)[0].unit_file_state.has_value());
}

TEST_F(ClientTest, StatusReadsThePrimaryNameAndTheOptionalProperties) {
    auto c = client();
    auto alias = run(c->status("dbus.service"));
    ASSERT_TRUE(alias) << alias.error().to_string();
    EXPECT_EQ(alias->name, "dbus-broker.service");
    EXPECT_EQ(alias->unit_file_state, std::optional<std::string>("enabled"));

    // A unit systemd loads without a unit file is a state, not an error.
    auto missing = run(c->status("nothere.service"));
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->load_state, "not-found");

    fake_->fail_property("UnitFileState");
    fake_->fail_property("Description");
    auto partial = run(c->status("sshd.service"));
    ASSERT_TRUE(partial) << partial.error().to_string();
    EXPECT_EQ(partial->active_state, "active");
    EXPECT_FALSE(partial->unit_file_state);
    EXPECT_FALSE(partial->description);

    fake_->fail_property("SubState");
    auto failed = run(c->status("sshd.service"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, Kind::Dbus);
    EXPECT_EQ(failed.error().to_string().rfind("dbus transport: Get SubState: "
                                               "org.freedesktop.DBus.Error.AccessDenied",
                                               0),
              0u)
        << failed.error().to_string();
}

TEST_F(ClientTest, UnitActionsQueueTheJobAndReportTheStateAfterIt) {
    auto c = client();
    auto stopped = run(c->stop("sshd.service"));
    ASSERT_TRUE(stopped) << stopped.error().to_string();
    EXPECT_EQ(stopped->active_state, "inactive");
    auto started = run(c->restart("sshd.service"));
    ASSERT_TRUE(started);
    EXPECT_EQ(started->active_state, "active");
    const auto calls = fake_->calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "StopUnit sshd.service"), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), "RestartUnit sshd.service"), calls.end());

    auto unknown = run(c->start("nope.service"));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind, Kind::UnitNotFound);
    EXPECT_EQ(unknown.error().to_string(), "unit not found: nope.service");

    fake_->fail_method("StartUnit", "org.freedesktop.DBus.Error.AccessDenied", "Access denied");
    auto denied = run(c->start("sshd.service"));
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().to_string(),
              "systemd call failed: StartUnit sshd.service: "
              "org.freedesktop.DBus.Error.AccessDenied: Access denied");
}

TEST_F(ClientTest, DeadlinesEndSlowCallsWithoutHoldingOthers) {
    // Each bound below is at least 10 s and far below the answer it must not wait for.
    auto c = client({.call_timeout = 300ms, .list_timeout = 300ms});
    fake_->set_list_delay(60s);
    const auto t0 = std::chrono::steady_clock::now();
    auto slow = run(c->list_units({}));
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().to_string(), "operation timed out: ListUnits");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);

    fake_->set_list_delay(0ms);
    fake_->set_action_delay(1500ms);
    auto action = run(c->stop("sshd.service"));
    ASSERT_FALSE(action);
    EXPECT_EQ(action.error().to_string(), "operation timed out: StopUnit sshd.service");

    // A slow unit action does not hold a listing on the same client.
    fake_->set_action_delay(20s);
    auto c2 = client({.call_timeout = 60s});
    auto both = [&]() -> boost::asio::awaitable<std::pair<bool, bool>> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto slow_stop = rt::spawn(ex, c2->stop("sshd.service"));
        co_await rt::sleep(50ms);
        const auto t1 = std::chrono::steady_clock::now();
        auto listed = co_await c2->list_units({});
        const bool fast = std::chrono::steady_clock::now() - t1 < 10s;
        auto stopped = co_await slow_stop.join();
        co_return std::make_pair(listed.has_value() && fast, stopped && stopped->has_value());
    };
    auto [list_fast, stop_ok] = run(both());
    EXPECT_TRUE(list_fast);
    EXPECT_TRUE(stop_ok);
}

TEST_F(ClientTest, MapsErrorTextsInTheirOrder) {
    struct Case {
        std::string text;
        std::string display;
    };
    const std::vector<Case> cases = {
        {"org.freedesktop.systemd1.NoSuchUnit: Unit x not found.", "unit not found: x.service"},
        {"Unit x does not exist. Operation timed out", "unit not found: x.service"},
        {"Operation timed out", "operation timed out: StartUnit x.service"},
        {"operation timed out", "systemd call failed: StartUnit x.service: operation timed out"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rsl::map_systemd_error("StartUnit", "x.service", c.text).to_string(), c.display);
    }
}

TEST(ClientOpen, NoBusGivesTheConnectError) {
    auto made = rt::Runtime::create({.worker_threads = 1, .blocking_threads = 1});
    ASSERT_TRUE(made);
    auto c = rsl::DbusSystemdClient::open((*made)->executor(),
                                          {.bus_address = "unix:path=/nonexistent/bus_socket"});
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), "connect system bus: No such file or directory");
}

}  // namespace
