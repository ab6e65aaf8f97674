// Host names by each caller's rule, uptime and load, on fixture trees and canned outputs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "rmm_platform_linux/cmd_util.hpp"
#include "rmm_platform_linux/host_facts.hpp"
#include "test_support.hpp"

namespace rp = rmm_platform_linux;
namespace hf = rmm_platform_linux::host_facts;
namespace cu = rmm_platform_linux::cmd_util;

TEST(HostFacts, HostnameOrUnknown) {
    rp::testing::TempTree tree;
    tree.write("/etc/hostname", "  host-a \n");
    rp::HostContext host;
    host.root = rp::HostRoot(tree.root());
    host.commands = nullptr;
    EXPECT_EQ(hf::hostname_or_unknown(host), "host-a");
    tree.write("/etc/hostname", "   \n");
    struct Silent final : cu::CommandSource {
        tl::expected<cu::BoundedOutput, rmm_common::error::RmmError> run(
            const cu::Command&, std::size_t, std::size_t, std::chrono::milliseconds) override {
            cu::BoundedOutput o;
            o.stdout_bytes = "\n";
            return o;
        }
    };
    host.commands = std::make_shared<Silent>();
    EXPECT_EQ(hf::hostname_or_unknown(host), "unknown");
    // The real program.
    host.commands = nullptr;
    EXPECT_FALSE(hf::hostname_or_unknown(host).empty());
}

// The host-name and kernel programs are waited on for a bounded time with bounded output
// (a hung `hostname` would otherwise hold the connected event or the enrollment for ever):
// 10 s for the connected event's host name, 15 s for the device description's programs, and
// 64 KiB of output each.
TEST(HostFacts, ProgramsRunWithinTheirBounds) {
    struct Recording final : cu::CommandSource {
        std::vector<std::tuple<std::string, std::size_t, std::size_t, std::chrono::milliseconds>>
            runs;
        tl::expected<cu::BoundedOutput, rmm_common::error::RmmError> run(
            const cu::Command& cmd, std::size_t out_cap, std::size_t err_cap,
            std::chrono::milliseconds deadline) override {
            runs.emplace_back(cmd.program, out_cap, err_cap, deadline);
            return cu::BoundedOutput{};
        }
    };
    rp::testing::TempTree tree;
    tree.mkdir("/etc");
    auto recording = std::make_shared<Recording>();
    rp::HostContext host;
    host.root = rp::HostRoot(tree.root());
    host.commands = recording;
    (void)hf::hostname_or_unknown(host);
    (void)hf::read_device_facts(host);
    using std::chrono::milliseconds;
    const std::vector<std::tuple<std::string, std::size_t, std::size_t, milliseconds>> expected = {
        {"hostname", 65536, 65536, milliseconds(10000)},
        {"hostname", 65536, 65536, milliseconds(15000)},
        {"uname", 65536, 65536, milliseconds(15000)}};
    ASSERT_GE(recording->runs.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(recording->runs[i], expected[i]) << i;
}

TEST(HostFacts, HostnameOrEnvironment) {
    rp::testing::TempTree tree;
    tree.mkdir("/etc");
    const rp::HostRoot root(tree.root());
    EXPECT_EQ(hf::hostname_or_env(root, std::nullopt), "unknown");
    tree.write("/etc/hostname", " \t\n");
    EXPECT_EQ(hf::hostname_or_env(root, std::string(" from-env ")), " from-env ");
    EXPECT_EQ(hf::hostname_or_env(root, std::string("\xff")), "unknown");  // not UTF-8
    tree.write("/etc/hostname", "web01\n");
    EXPECT_EQ(hf::hostname_or_env(root, std::string(" from-env ")), "web01");
}

TEST(HostFacts, UptimeAndLoadParsing) {
    EXPECT_EQ(hf::parse_uptime_seconds("12345.99 1.0\n"), 12345u);
    EXPECT_EQ(hf::parse_uptime_seconds("-3.0 1"), 0u);
    EXPECT_EQ(hf::parse_uptime_seconds("nan"), 0u);
    EXPECT_EQ(hf::parse_uptime_seconds("1e30"), UINT64_MAX);
    EXPECT_EQ(hf::parse_uptime_seconds("abc"), 0u);
    EXPECT_EQ(hf::parse_uptime_seconds(""), 0u);
    EXPECT_DOUBLE_EQ(hf::parse_load_average("0.52 0.40 0.33 1/234 5678\n"), 0.52);
    EXPECT_DOUBLE_EQ(hf::parse_load_average("x"), 0.0);
}
