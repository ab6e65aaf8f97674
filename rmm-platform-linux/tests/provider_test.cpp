// Every construction of a platform provider probes rsync again and says whether it is there.
#include <gtest/gtest.h>

#include <rmm_base/log.hpp>

#include "fake_commands.hpp"
#include "rmm_platform_linux/provider.hpp"
#include "rmm_platform_linux/telemetry_rows.hpp"

namespace {

namespace rp = rmm_platform_linux;
namespace log = rmm_base::log;
using rp::testing::FakeCommands;

const std::string kReady = "BackupEngine ready (rsync present)";
const std::string kMissing = "rsync binary not found on PATH — file/folder backups will fail";

// (level, target, message) of the records about rsync.
std::vector<std::tuple<log::Level, std::string, std::string>> rsync_records(
    const log::ScopedCapture& capture) {
    std::vector<std::tuple<log::Level, std::string, std::string>> out;
    for (const auto& r : capture.records())
        if (r.message.find("rsync") != std::string::npos ||
            r.message.find("BackupEngine") != std::string::npos)
            out.emplace_back(r.level, r.target, r.message);
    return out;
}

TEST(Provider, EveryConstructionProbesRsyncAndSaysWhetherItIsThere) {
    using Records = std::vector<std::tuple<log::Level, std::string, std::string>>;
    struct Case {
        std::string name;
        std::function<void(FakeCommands&)> setup;
        bool present;
        Records records;
    };
    const std::string no_such_file = "rsync probe failed: No such file or directory (os error 2)";
    const std::vector<Case> cases = {
        {"present", [](FakeCommands& f) { f.on("rsync --version", "rsync  version 3.2.7\n"); },
         true, Records{{log::Level::Debug, "rmm_backup::engine", kReady}}},
        {"absent", [](FakeCommands&) {}, false,
         Records{{log::Level::Debug, "rmm_backup::rsync", no_such_file},
                 {log::Level::Warn, "rmm_backup::engine", kMissing}}},
        {"failing", [](FakeCommands& f) { f.on("rsync --version", "", 1); }, false,
         Records{{log::Level::Warn, "rmm_backup::engine", kMissing}}},
        {"hanging", [](FakeCommands& f) { f.timeout("rsync --version"); }, false,
         Records{{log::Level::Debug, "rmm_backup::rsync",
                  "rsync probe failed: Timeout: subprocess exceeded 15s"},
                 {log::Level::Warn, "rmm_backup::engine", kMissing}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fake = std::make_shared<FakeCommands>();
        c.setup(*fake);
        rp::HostContext host;
        host.commands = fake;
        log::ScopedCapture capture;
        // The telemetry loop's provider, then two more: each probes again.
        (void)rp::telemetry_rows::telemetry_sources(host, std::nullopt, {});
        EXPECT_EQ(rsync_records(capture), c.records);
        rp::provider::LinuxPlatformProvider one(host);
        rp::provider::LinuxPlatformProvider two(host);
        EXPECT_EQ(one.rsync_present(), c.present);
        EXPECT_EQ(two.rsync_present(), c.present);
        EXPECT_EQ(fake->calls(), std::vector<std::string>(3, "rsync --version"));
        EXPECT_EQ(rsync_records(capture).size(), 3 * c.records.size());
    }
}

}  // namespace
