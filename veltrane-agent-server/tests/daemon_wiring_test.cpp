// The daemon's wiring: the modules' services in the start sequence with their stop plans,
// every module's handlers, rows and link-up hooks handed to the link, and the faults a
// module list can have.
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <rmm_agent_api/registry.hpp>

#include "veltrane_agent_server/daemon/wiring.hpp"
#include "veltrane_agent_server/settings.hpp"

namespace {

namespace daemon = veltrane_agent_server::cli::daemon;
namespace api = rmm_agent_api;
using namespace std::chrono_literals;
using When = api::StopPlan::When;

TEST(DaemonWiring, ServicesStartAndStopAsTheSequencesSay) {
    boost::asio::io_context io;
    auto settings = std::make_shared<const veltrane_agent_server::AgentSettings>();
    daemon::DaemonWiring w = daemon::wire_daemon(settings, io.get_executor());

    struct Row {
        const char* name;
        std::chrono::milliseconds grace;
        When when;
        int turn;
    };
    const std::vector<Row> expected = {
        {"package-cleanup", 0ms, When::Never, 0},
        {"configuration", 0ms, When::Never, 0},
        {"post-update-watchdog", 0ms, When::InTurn, 6},
        {"credential-store", 0ms, When::Never, 0},
        {"telemetry-queue", 0ms, When::Never, 0},
        {"alerts", 0ms, When::InTurn, 5},
        {"link-token", 0ms, When::Never, 0},
        {"command-websocket", 5s, When::InTurn, 4},
        {"firewall-sessions", 0ms, When::Never, 0},
        {"nats-link", 0ms, When::Never, 0},  // the link and its watchers run to the end
        {"firewall-revert-forwarder", 0ms, When::Never, 0},
        {"telemetry-loop", 2s, When::InTurn, 1},
        {"patch-scan", 2s, When::InTurn, 2},
        {"queue-flusher", 8s, When::InTurn, 3},
        {"disk-retention", 0ms, When::Never, 0},
        {"script-executor", 0ms, When::Never, 0},
        {"synthetic-checks", 0ms, When::Never, 0},
        {"backup", 12s, When::Alongside, 0},
    };
    ASSERT_EQ(w.services.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& e = expected[i];
        const auto& got = w.services[i];
        EXPECT_EQ(got.service->name(), e.name) << i;
        EXPECT_EQ(got.grace, e.grace) << e.name;
        EXPECT_EQ(got.stop.when, e.when) << e.name;
        if (e.when == When::InTurn) {
            EXPECT_EQ(got.stop.turn, e.turn) << e.name;
        }
    }

    // Every module's handlers, its heartbeat row and its link-up hook reach the link.
    const auto& handlers = w.link->handlers;
    for (const std::uint32_t tag : {
             api::command_tag<rmm_protocol::RestartCommand>(),
             api::command_tag<rmm_protocol::ConfigPushCommand>(),
             api::command_tag<rmm_protocol::UpdateCommand>(),
             api::command_tag<rmm_protocol::PollScriptsCommand>(),
             api::command_tag<rmm_protocol::ServiceStartCommand>(),
             api::command_tag<rmm_protocol::PatchScanCommand>(),
             api::command_tag<rmm_protocol::BackupStartCommand>(),
             api::command_tag<rmm_protocol::CmdComplianceScan>(),
             api::command_tag<rmm_protocol::CollectDiagnosticCommand>(),
             api::command_tag<rmm_protocol::JournalTailStartCommand>(),
             api::command_tag<rmm_protocol::OpenTerminalCommand>(),
             api::command_tag<rmm_protocol::CmdFirewallCollect>(),
         })
        EXPECT_TRUE(handlers.has(tag)) << tag;
    ASSERT_EQ(w.link->heartbeat_collectors.size(), 1U);
    EXPECT_EQ(w.link->heartbeat_collectors.rows()[0].name, "firewall");
    EXPECT_EQ(w.link->link_up_hooks.size(), 2U);
    // No link before the link service has run.
    EXPECT_EQ(w.context->link->get(), nullptr);
}

class Idle final : public api::Service {
  public:
    explicit Idle(std::string_view name) : name_(name) {}
    std::string_view name() const override { return name_; }
    boost::asio::awaitable<tl::expected<void, std::string>> start() override {
        co_return tl::expected<void, std::string>{};
    }
    boost::asio::awaitable<void> stop(std::chrono::milliseconds) override { co_return; }

  private:
    std::string_view name_;
};

// One module serving the whole sequence; the stop sequence's services stop in turn.
std::vector<api::Module> whole_sequence() {
    api::Module m;
    for (const std::string_view name : daemon::kStartSequence) {
        const bool in_turn = std::find(daemon::kStopTurns.begin(), daemon::kStopTurns.end(),
                                       name) != daemon::kStopTurns.end();
        m.services.push_back({.name = name,
                              .grace = 1ms,
                              .stop = in_turn ? api::StopPlan::in_turn() : api::StopPlan::never(),
                              .make = [name] { return std::make_unique<Idle>(name); }});
    }
    std::vector<api::Module> modules;
    modules.push_back(std::move(m));
    return modules;
}

// The context's host facts come from the settings: their PATH as it is, and a package-manager
// detector (this Debian host's os-release says apt whatever PATH holds).
TEST(DaemonWiring, TheContextCarriesTheSettingsHostFacts) {
    boost::asio::io_context io;
    for (const std::optional<std::string>& path :
         {std::optional<std::string>(), std::optional<std::string>("/opt/x/bin:/usr/bin")}) {
        auto settings = std::make_shared<veltrane_agent_server::AgentSettings>();
        settings->search_path = path;
        daemon::DaemonWiring w = daemon::wire_daemon(settings, io.get_executor());
        EXPECT_EQ(w.context->host.path, path);
        ASSERT_TRUE(w.context->host.package_manager);
        EXPECT_EQ(w.context->host.package_manager(), rmm_common::PackageManager::Apt);
    }
}

TEST(DaemonWiring, ServiceListNamesEveryFaultOfTheModules) {
    {
        auto modules = whole_sequence();
        auto list = daemon::service_list(modules);
        ASSERT_TRUE(list) << list.error();
        EXPECT_EQ(list->size(), daemon::kStartSequence.size());
    }
    struct Case {
        const char* what;
        std::function<void(std::vector<api::Module>&)> change;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"missing", [](auto& m) { m[0].services.erase(m[0].services.begin() + 3); },
         "no module serves credential-store"},
        {"twice",
         [](auto& m) {
             api::Module other;
             other.services.push_back({.name = "backup", .make = {}});
             m.push_back(std::move(other));
         },
         "two services named backup"},
        {"not in the sequence",
         [](auto& m) { m[0].services.push_back({.name = "stray", .make = {}}); },
         "a module's service is not in the start sequence"},
        {"in turn without a turn",
         [](auto& m) { m[0].services[0].stop = api::StopPlan::in_turn(); },
         "package-cleanup has no turn in the stop sequence"},
    };
    for (const auto& c : cases) {
        auto modules = whole_sequence();
        c.change(modules);
        auto list = daemon::service_list(modules);
        ASSERT_FALSE(list) << c.what;
        EXPECT_EQ(list.error(), c.error) << c.what;
    }
}

}  // namespace
