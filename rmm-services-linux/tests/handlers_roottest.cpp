// The command handlers against the fake service manager on a private system bus: service
// actions through the D-Bus client, the heartbeat's unit listing, and the uninstall through
// the real dpkg-query and systemd-run.
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include <rmm_base/log.hpp>
#include <rmm_testing/handler_call.hpp>

#include "bus_fixture.hpp"
#include "private_mounts.hpp"
#include "rmm_services_linux/handlers.hpp"

namespace {

namespace rsl = rmm_services_linux;
using namespace std::chrono_literals;
using rmm_protocol::CommandReply;

class Handlers : public rsl::testing::BusFixture {
  protected:
    void SetUp() override {
        BusFixture::SetUp();
        if (IsSkipped()) return;
        fake_->add_unit({.name = "nginx.service", .description = "web server"});
        fake_->add_unit({.name = "cron.service",
                         .description = "cron",
                         .active_state = "inactive",
                         .sub_state = "dead"});
        fake_->add_unit({.name = "tmp.mount", .description = "Temporary Directory"});
        admin_ = rsl::register_handlers(registry_, {});
    }
    template <class Cmd>
    CommandReply run(const Cmd& cmd) {
        return rmm_testing::run_command(*runtime_, registry_, cmd);
    }
    static void expect(const CommandReply& r, int status, const std::string& code,
                       const std::string& message) {
        EXPECT_EQ(r.status, status) << r.error_code << " " << r.error_message;
        EXPECT_EQ(r.error_code, code);
        EXPECT_EQ(r.error_message, message);
    }

    rmm_agent_api::HandlerRegistry registry_;
    std::shared_ptr<rsl::HostAdmin> admin_;
};

TEST_F(Handlers, ServiceActionsGoThroughTheClient) {
    // Before the client is connected the actions are refused, even a blank name.
    expect(run(rmm_protocol::ServiceRestartCommand{"  "}), 5, "SYSTEMD_UNAVAILABLE",
           "system D-Bus not reachable from agent \u2014 service control disabled");

    auto units = admin_->connect_systemd(runtime_->executor());
    ASSERT_TRUE(units) << units.error();
    rmm_base::log::ScopedCapture logs;
    auto ok = run(rmm_protocol::ServiceStopCommand{"nginx.service"});
    EXPECT_EQ(ok.status, 3) << ok.error_message;
    EXPECT_EQ(ok.result_json, "");
    EXPECT_EQ(fake_->unit("nginx.service")->active_state, "inactive");
    auto calls = fake_->calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "StopUnit nginx.service"), calls.end());
    ASSERT_EQ(logs.with_event("nats.cmd.service.ok").size(), 1u);
    EXPECT_EQ(logs.with_event("nats.cmd.service.ok")[0].field("action"),
              std::optional<std::string>("stop"));

    // The name reaches the service manager exactly as received: an escaped instance name
    // works; names that no rule of ours admits go through, and the manager answers them.
    const std::string escaped = R"(systemd-fsck@dev-disk-by\x2duuid-0a1b2c3d\x2d4e5f.service)";
    fake_->add_unit({.name = escaped,
                     .description = "File System Check",
                     .active_state = "inactive",
                     .sub_state = "dead"});
    auto fsck = run(rmm_protocol::ServiceStartCommand{escaped});
    EXPECT_EQ(fsck.status, 3) << fsck.error_message;
    EXPECT_EQ(fake_->unit(escaped)->active_state, "active");
    calls = fake_->calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "StartUnit " + escaped), calls.end());
    EXPECT_EQ(run(rmm_protocol::ServiceStopCommand{escaped}).status, 3);
    EXPECT_EQ(fake_->unit(escaped)->active_state, "inactive");
    struct Refused {
        std::string name;
        std::string message;
    };
    for (const Refused& c : std::vector<Refused>{
             {" nginx.service ", "unit not found:  nginx.service "},
             {"my.app", "unit not found: my.app"},
             {"--now", "unit not found: --now"},
             {"ghost.service", "unit not found: ghost.service"},
         }) {
        expect(run(rmm_protocol::ServiceRestartCommand{c.name}), 4, "SERVICE_ACTION_FAILED",
               c.message);
        calls = fake_->calls();
        EXPECT_NE(std::find(calls.begin(), calls.end(), "RestartUnit " + c.name), calls.end())
            << c.name;
    }
    EXPECT_EQ(logs.with_event("nats.cmd.service.err").size(), 4u);
    expect(run(rmm_protocol::ServiceStartCommand{"   "}), 5, "VALIDATION_ERROR",
           "unit_name required");

    // The heartbeat's listing: active, loaded units only.
    auto listed = (*units)->list_loaded_active_units();
    ASSERT_TRUE(listed) << listed.error();
    std::vector<std::string> names;
    for (const auto& u : *listed) names.push_back(u.name);
    EXPECT_EQ(names, (std::vector<std::string>{"tmp.mount"}));
    EXPECT_EQ(run(rmm_protocol::ServiceStartCommand{"nginx.service"}).status, 3);
    listed = (*units)->list_loaded_active_units();
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), 2u);
}

TEST_F(Handlers, GenericOperationsAnswerOnce) {
    auto listed = run(rmm_protocol::CmdServiceOp{"list", ""});
    EXPECT_EQ(listed.status, 3) << listed.error_message;
    EXPECT_EQ(nlohmann::json::parse(listed.result_json)["services"].size(), 2u);
    expect(run(rmm_protocol::CmdServiceOp{"pause", ""}), 4, "UNSUPPORTED_OP",
           "systemd has no pause/continue for services");
    expect(run(rmm_protocol::CmdFileOp{"LIST", "{}"}), 4, "INVALID_ARGS", "Unknown op 'LIST'");
    auto stat = run(rmm_protocol::CmdFileOp{"stat", R"({"path":"/"})"});
    EXPECT_EQ(stat.status, 3);
    EXPECT_NE(stat.result_json.find(R"("name":"/")"), std::string::npos);
}

TEST_F(Handlers, UninstallOnlyForTheDebianPackage) {
    rmm_base::log::ScopedCapture logs;
    expect(run(rmm_protocol::UninstallCommand{"decommissioned", true}), 5, "UNINSTALL_NOT_PACKAGED",
           "agent is not a dpkg-installed package; refusing apt uninstall");
    EXPECT_TRUE(fake_->transient_units().empty());
    EXPECT_TRUE(logs.has_event("nats.cmd.uninstall.not_packaged"));
    ASSERT_EQ(logs.with_event("nats.cmd.uninstall.received").size(), 1u);
    EXPECT_EQ(logs.with_event("nats.cmd.uninstall.received")[0].field("reason"),
              std::optional<std::string>("decommissioned"));

    // The package recorded as installed in an overlay over the dpkg database.
    rsl::testing::overlay("/var/lib/dpkg");
    std::ofstream("/var/lib/dpkg/status", std::ios::app)
        << "\nPackage: veltrane-agent-server\nStatus: install ok installed\nPriority: optional\n"
           "Section: admin\nInstalled-Size: 1\nMaintainer: Ops <ops@example.com>\n"
           "Architecture: amd64\nVersion: 1.0.75\nDescription: agent\n";
    for (bool wipe : {true, false}) {
        auto r = run(rmm_protocol::UninstallCommand{"retired", wipe});
        EXPECT_EQ(r.status, 3) << r.error_code << " " << r.error_message;
        EXPECT_EQ(r.result_json, "");
    }
    const auto units = fake_->transient_units();
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(units[0].name, "veltrane-agent-uninstall.service");
    ASSERT_EQ(units[0].exec_start.size(), 1u);
    EXPECT_EQ(units[0].exec_start[0],
              (std::vector<std::string>{
                  "/bin/sh", "-c",
                  "sleep 3; export DEBIAN_FRONTEND=noninteractive; apt-get -y purge "
                  "veltrane-agent-server; rm -f /etc/apt/sources.list.d/veltrane.list "
                  "/usr/share/keyrings/veltrane.gpg"}));
    EXPECT_EQ(
        units[1].exec_start[0][2],
        "sleep 3; export DEBIAN_FRONTEND=noninteractive; apt-get -y remove veltrane-agent-server");
    EXPECT_NE(std::find(units[0].properties.begin(), units[0].properties.end(), "CollectMode"),
              units[0].properties.end());
    EXPECT_EQ(logs.with_event("nats.cmd.uninstall.scheduled").size(), 2u);

    // A refusing service manager: the exit status is reported.
    fake_->fail_method("StartTransientUnit", "org.freedesktop.systemd1.UnitExists",
                       "Unit veltrane-agent-uninstall.service already exists.");
    expect(run(rmm_protocol::UninstallCommand{"again", false}), 4, "UNINSTALL_SPAWN_FAILED",
           "systemd-run exited with status exit status: 1");
}

TEST_F(Handlers, UninstallProgramsThatHangAreStoppedAtTheirDeadline) {
    // A hung dpkg-query or systemd-run would hold the command loop for good.
    const auto dir =
        std::filesystem::temp_directory_path() / ("uninstall-hang-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto script = [&](const char* name, const char* body) {
        const auto p = dir / name;
        std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
        std::filesystem::permissions(p, std::filesystem::perms::owner_all);
        return p.string();
    };
    const std::string installed = script("installed", "printf 'install ok installed'");
    const std::string hang = script("hang", "exec sleep 30");
    rsl::HostAdminConfig cfg;
    cfg.uninstall = {.dpkg_query = installed, .systemd_run = hang, .deadline = 1s};
    rmm_agent_api::HandlerRegistry hung_run;
    auto a = rsl::register_handlers(hung_run, cfg);
    expect(rmm_testing::run_command(*runtime_, hung_run,
                                    rmm_protocol::UninstallCommand{"retired", false}),
           4, "UNINSTALL_SPAWN_FAILED", "systemd-run did not finish within 1 s");
    cfg.uninstall = {.dpkg_query = hang, .systemd_run = installed, .deadline = 1s};
    rmm_agent_api::HandlerRegistry hung_query;
    auto b = rsl::register_handlers(hung_query, cfg);
    expect(rmm_testing::run_command(*runtime_, hung_query,
                                    rmm_protocol::UninstallCommand{"retired", false}),
           5, "UNINSTALL_NOT_PACKAGED",
           "agent is not a dpkg-installed package; refusing apt uninstall");
    std::filesystem::remove_all(dir);
}

}  // namespace
