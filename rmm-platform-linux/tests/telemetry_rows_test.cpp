// The host's part of the telemetry report and heartbeat: the report's host facts, the rows
// of the report's and heartbeat's collector tables, and the heartbeat's service listing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <rmm_base/log.hpp>

#include "fake_commands.hpp"
#include "rmm_platform_linux/cmd_util.hpp"
#include "rmm_platform_linux/report_host.hpp"
#include "rmm_platform_linux/telemetry_rows.hpp"
#include "test_support.hpp"

namespace rp = rmm_platform_linux;
namespace rh = rmm_platform_linux::report_host;
namespace tr = rmm_platform_linux::telemetry_rows;
using rmm_agent_api::CollectorTier;
using namespace std::chrono_literals;

TEST(ReportHostFacts, FromTheFixtureTree) {
    const auto facts = rh::read_report_host_facts(
        rp::HostRoot(rp::testing::fixture_dir() / "telemetry/root"), std::string("from-env"));
    EXPECT_EQ(facts.hostname, "web01");
    EXPECT_EQ(facts.os_version, "Debian GNU/Linux 12");
    EXPECT_EQ(facts.uptime_seconds, 12345u);
    EXPECT_DOUBLE_EQ(facts.load_average, 0.52);
}

TEST(ReportHostFacts, MissingFilesGiveDefaults) {
    rp::testing::TempTree tree;
    const rp::HostRoot root(tree.root());
    const auto facts = rh::read_report_host_facts(root, std::nullopt);
    EXPECT_EQ(facts.hostname, "unknown");
    EXPECT_EQ(facts.os_version, "unknown");
    EXPECT_EQ(facts.uptime_seconds, 0u);
    EXPECT_EQ(facts.load_average, 0.0);
    // No /etc/hostname: the environment's name.
    EXPECT_EQ(rh::read_report_host_facts(root, std::string("env-host")).hostname, "env-host");
}

TEST(ReportHostFacts, OsReleaseRules) {
    struct Case {
        const char* text;
        const char* want;
    } cases[] = {
        {"NAME=\"Debian GNU/Linux\"\nVERSION=\"12 (bookworm)\"\nVERSION_ID=\"12\"\n",
         "Debian GNU/Linux 12"},
        {"NAME=Ubuntu\r\nVERSION=\"22.04 LTS\"\r\n", "Ubuntu 22.04 LTS"},
        {"NAME='Alpine'\n", "'Alpine'"},
        {"NAME=\nVERSION_ID=9\n", " 9"},
        {" NAME=Ignored\nVERSION_ID=8\n", "8"},
        {"VERSION=1\n", "unknown"},
        {"NAME=a\nNAME=b\n", "b"},
        {"NAME=  \"\"x\"\"  \n", "x"},
        {"", "unknown"},
    };
    for (const auto& c : cases) EXPECT_EQ(rh::os_version_from_release(c.text), c.want) << c.text;
}

TEST(TelemetryRows, TablesInOrderWithTiersAndGuards) {
    rp::testing::TempTree tree;
    rp::HostContext host;
    host.root = rp::HostRoot(tree.root());
    host.commands = std::make_shared<rp::testing::FakeCommands>();
    struct Want {
        const char* name;
        CollectorTier tier;
        std::chrono::milliseconds guard;
    };
    const auto sources = tr::telemetry_sources(host, std::nullopt, {});
    // Each guard lies above the most its section's bounded programs may take (15 s each).
    const std::vector<Want> report = {{"software", CollectorTier::Inventory, 90s},
                                      {"processes", CollectorTier::Inventory, 60s},
                                      {"connections", CollectorTier::Inventory, 60s},
                                      {"log_sources", CollectorTier::Inventory, 30s},
                                      {"containers", CollectorTier::Inventory, 45s},
                                      {"failed_units", CollectorTier::Full, 30s}};
    ASSERT_EQ(sources.rows.size(), report.size());
    for (std::size_t i = 0; i < report.size(); ++i) {
        EXPECT_EQ(sources.rows.rows()[i].name, report[i].name);
        EXPECT_EQ(sources.rows.rows()[i].tier, report[i].tier) << report[i].name;
        EXPECT_EQ(sources.rows.rows()[i].budget, report[i].guard) << report[i].name;
    }
    static_assert(tr::kSoftwareGuard > 4 * rp::cmd_util::kDeadline);
    static_assert(tr::kContainersGuard > 2 * rp::cmd_util::kDeadline);
    static_assert(tr::kLogSourcesGuard > rp::cmd_util::kDeadline);
    static_assert(tr::kFailedUnitsGuard > rp::cmd_util::kDeadline);
    const auto beats = tr::heartbeat_rows(host, nullptr, 3s);
    const std::vector<Want> heartbeat = {{"services", CollectorTier::Extended},
                                         {"software", CollectorTier::Inventory},
                                         {"hardware", CollectorTier::Inventory},
                                         {"drivers", CollectorTier::Inventory}};
    ASSERT_EQ(beats.size(), heartbeat.size());
    for (std::size_t i = 0; i < heartbeat.size(); ++i) {
        EXPECT_EQ(beats.rows()[i].name, heartbeat[i].name);
        EXPECT_EQ(beats.rows()[i].tier, heartbeat[i].tier) << heartbeat[i].name;
        EXPECT_EQ(beats.rows()[i].budget, 3s) << heartbeat[i].name;
    }
}

TEST(TelemetryRows, ReaderFunctionsOverOneHostRoot) {
    // An empty host tree: the snapshot fails with the collector's error, the disk rates and
    // the host facts give their defaults; the failed-units row writes the listing's units.
    rp::testing::TempTree tree;
    rp::HostContext host;
    host.root = rp::HostRoot(tree.root());
    auto commands = std::make_shared<rp::testing::FakeCommands>();
    commands->on("systemctl list-units --state=failed --plain --no-legend --full --no-pager",
                 rp::testing::fixture("hw/systemctl_failed"));
    host.commands = commands;
    const auto sources = tr::telemetry_sources(host, std::string("env-host"), {});
    const auto snapshot = sources.snapshot(rmm_common::types::telemetry::SnapshotFor::FullReport);
    ASSERT_FALSE(snapshot.has_value());
    EXPECT_NE(snapshot.error().find("/proc/"), std::string::npos) << snapshot.error();
    EXPECT_EQ(sources.disk_rates(), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
    const auto facts = sources.host_facts();
    EXPECT_EQ(facts.hostname, "env-host");
    EXPECT_EQ(facts.os_version, "unknown");

    nlohmann::json report = nlohmann::json::object();
    const auto& failed = sources.rows.rows().back();
    ASSERT_EQ(failed.name, "failed_units");
    auto outcome = failed.collect();
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(static_cast<bool>(*outcome));
    (*outcome)(report);
    ASSERT_TRUE(report["failed_units"].is_array());
    ASSERT_EQ(report["failed_units"].size(), 2u);
    EXPECT_TRUE(report["failed_units"][0].contains("activeState"));

    // The disk rates keep their previous reading between calls.
    tree.write("/proc/diskstats", "   8       0 sda 10 0 1000 5 20 0 1000 7 0 12 12 0 0 0 0\n");
    EXPECT_EQ(sources.disk_rates(), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
    tree.write("/proc/diskstats", "   8       0 sda 10 0 9000000 5 20 0 1000 7 0 12 12 0 0 0 0\n");
    EXPECT_GT(sources.disk_rates().first, 0u);
}

TEST(TelemetryRows, ServicesFromTheUnitListing) {
    struct FakeUnits final : rp::service_units::SystemdUnits {
        std::vector<rp::service_units::UnitInfo> units;
        bool fail = false;
        tl::expected<std::vector<rp::service_units::UnitInfo>, std::string>
        list_loaded_active_units() override {
            if (fail) return tl::unexpected(std::string("bus gone"));
            return units;
        }
    };
    rmm_base::log::ScopedCapture cap;
    EXPECT_TRUE(tr::collect_services_for_heartbeat(nullptr).empty());
    EXPECT_TRUE(cap.records().empty());

    FakeUnits fake;
    for (int i = 0; i < 250; ++i) {
        fake.units.push_back({"svc" + std::to_string(i) + ".service", "", "active", std::nullopt});
        if (i % 50 == 0)
            fake.units.push_back({"t" + std::to_string(i) + ".timer", "", "active", std::nullopt});
    }
    fake.units.push_back({"x.SERVICE", "", "active", std::nullopt});
    const auto services = tr::collect_services_for_heartbeat(&fake);
    ASSERT_EQ(services.size(), 200u);
    EXPECT_EQ(services.front().name, "svc0.service");
    EXPECT_EQ(services.back().name, "svc199.service");
    EXPECT_EQ(services.front().unit_file_state, "unknown");
    auto ok = cap.with_event("heartbeat.services.list_ok");
    ASSERT_EQ(ok.size(), 1u);
    EXPECT_EQ(ok[0].field("service_units").value_or(""), "250");
    EXPECT_EQ(ok[0].field("total_units").value_or(""), "256");

    fake.fail = true;
    EXPECT_TRUE(tr::collect_services_for_heartbeat(&fake).empty());
    EXPECT_TRUE(cap.has_event("heartbeat.services.list_err"));
}

TEST(TelemetryRows, ContainersWithoutARuntimeWriteTheEmptySnapshot) {
    // Neither docker nor podman on the search path: the section is still written, empty,
    // and no program is run.
    rp::testing::TempTree tree;
    tree.mkdir("/bin");
    rp::HostContext host;
    host.root = rp::HostRoot(tree.root());
    host.search_path = (tree.root() / "bin").string();
    auto commands = std::make_shared<rp::testing::FakeCommands>();
    host.commands = commands;
    const auto sources = tr::telemetry_sources(host, std::nullopt, {});
    const auto& rows = sources.rows.rows();
    const auto row = std::find_if(rows.begin(), rows.end(),
                                  [](const auto& r) { return r.name == "containers"; });
    ASSERT_NE(row, rows.end());
    auto outcome = row->collect();
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(static_cast<bool>(*outcome));
    nlohmann::json report = nlohmann::json::object();
    (*outcome)(report);
    EXPECT_EQ(report["containers"],
              nlohmann::json::parse(R"({"items":[],"runtime":"","statsAvailable":false})"));
    // Only the provider's rsync probe, made when it was built: the row runs no program.
    EXPECT_EQ(commands->calls(), std::vector<std::string>{"rsync --version"});
}
