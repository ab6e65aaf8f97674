// The host readers in the shapes the features take them in: the running-container check
// over canned container listings, and the drive listing's disk collector with its error text.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_commands.hpp"
#include "rmm_platform_linux/host_lookups.hpp"
#include "test_support.hpp"

namespace {

namespace rp = rmm_platform_linux;
namespace hl = rmm_platform_linux::host_lookups;
using rp::testing::FakeCommands;
using rp::testing::TempTree;

constexpr const char* kPs = "docker ps --format {{json .}}";

rp::HostContext with_commands(std::shared_ptr<FakeCommands> commands) {
    rp::HostContext ctx;
    ctx.commands = std::move(commands);
    return ctx;
}

TEST(HostLookups, ContainerRunsWhenTheListingHasItsIdOrFirstName) {
    auto commands = std::make_shared<FakeCommands>();
    commands->on(kPs,
                 "{\"ID\":\"abc123def456\",\"Names\":\"web, alias\",\"Image\":\"nginx\"}\n"
                 "not json\n"
                 "{\"ID\":\"0f0f0f0f\",\"Names\":\"\"}\n");
    const auto ctx = with_commands(commands);
    struct Case {
        std::string ref;
        bool running;
    };
    const std::vector<Case> cases = {
        {"web", true},    {"abc123def456", true}, {"0f0f0f0f", true},  // no name: the id
        {"alias", false}, {"abc123", false},      {"abc123def456ff", false}, {"nginx", false},
    };
    for (const auto& c : cases) EXPECT_EQ(hl::container_running(ctx, c.ref), c.running) << c.ref;
    EXPECT_EQ(commands->calls().size(), cases.size());

    // No container engine, or a failing listing: nothing runs.
    EXPECT_FALSE(hl::container_running(with_commands(std::make_shared<FakeCommands>()), "web"));
    auto failing = std::make_shared<FakeCommands>();
    failing->on(kPs, "{\"ID\":\"abc123def456\",\"Names\":\"web\"}\n", 1);
    EXPECT_FALSE(hl::container_running(with_commands(failing), "web"));
}

TEST(HostLookups, MountedDisksGiveTheCollectorsErrorText) {
    TempTree empty;
    rp::HostContext ctx;
    ctx.root = rp::HostRoot(empty.root());
    auto disks = hl::mounted_disks(ctx);
    ASSERT_FALSE(disks);
    EXPECT_EQ(disks.error(),
              "Collection failed: /proc/self/mounts: No such file or directory (os error 2)");
}

}  // namespace
