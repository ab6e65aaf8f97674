// Smoke runs of the provider on the live host.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "rmm_platform/collectors.hpp"
#include "rmm_platform_linux/containers.hpp"
#include "rmm_platform_linux/failed_units.hpp"
#include "rmm_platform_linux/log_sources.hpp"
#include "rmm_platform_linux/provider.hpp"

namespace rp = rmm_platform_linux;

static_assert(rmm_platform::SystemMetricsCollector<rp::metrics::LinuxMetrics>);
static_assert(rmm_platform::NetworkCollector<rp::network::LinuxNetwork>);
static_assert(rmm_platform::ProcessCollector<rp::processes::LinuxProcesses>);
static_assert(rmm_platform::SoftwareInventoryCollector<rp::software::LinuxSoftware>);

// Whether any mount of this host is backed by a device node (a chroot or a container may
// have none).
bool mounts_a_block_device() {
    std::ifstream in("/proc/mounts");
    std::string source, rest;
    while (in >> source && std::getline(in, rest)) {
        if (source.rfind("/dev/", 0) == 0) return true;
    }
    return false;
}

TEST(LiveHost, ProviderCollectsTwice) {
    rp::provider::LinuxPlatformProvider provider;
    const auto& metrics = provider.metrics();
    auto first = metrics.collect_all();
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_EQ(first->cpu.cores, static_cast<std::uint32_t>(std::thread::hardware_concurrency()));
    EXPECT_GT(first->memory.total_bytes, 0u);
    if (mounts_a_block_device()) {
        EXPECT_FALSE(first->disks.empty());
    } else {
        std::cout << "[   NOTE   ] /proc/mounts lists no block device here: no disk is expected\n";
    }
    EXPECT_FALSE(first->network.empty());
    for (const auto& n : first->network) EXPECT_EQ(n.rx_bytes_per_sec, 0u) << n.name;
    ASSERT_TRUE(first->linux_extensions);
    EXPECT_FALSE(first->linux_extensions->kernel_release.empty());
    EXPECT_EQ(first->linux_extensions->apt_sources_fingerprint.size(), 16u);

    auto second = metrics.collect_all();
    ASSERT_TRUE(second) << second.error().to_string();
    EXPECT_EQ(second->cpu.per_core_usage.size(), first->cpu.per_core_usage.size());
}

TEST(LiveHost, TopProcessesIncludeThisProcess) {
    rp::provider::LinuxPlatformProvider provider;
    auto top = provider.processes().collect_top(100000);
    ASSERT_TRUE(top) << top.error().to_string();
    ASSERT_FALSE(top->empty());
    for (std::size_t i = 1; i < top->size(); ++i)
        EXPECT_GE((*top)[i - 1].ram_bytes, (*top)[i].ram_bytes);
    bool found = false;
    for (const auto& p : *top)
        if (p.pid == static_cast<std::uint32_t>(::getpid())) {
            found = true;
            EXPECT_GT(p.ram_bytes, 0u);
            EXPECT_FALSE(p.user.empty());
        }
    EXPECT_TRUE(found);
    EXPECT_LE(provider.processes().collect_top(3)->size(), 3u);
}

TEST(LiveHost, InventoryCollectorsNeverFail) {
    rp::provider::LinuxPlatformProvider provider;
    auto software = provider.software().list_installed();
    ASSERT_TRUE(software);
    EXPECT_FALSE(software->empty());  // dpkg-query is installed here
    auto sockets = provider.connections().collect_all(5000);
    ASSERT_TRUE(sockets);
    EXPECT_EQ(sockets->items.size(), std::min<std::uint64_t>(sockets->total, 5000));
    // Present or absent, these return without error.
    (void)rp::failed_units::collect_failed_units(provider.context());
    (void)rp::log_sources::discover_log_sources(provider.context());
    auto containers = rp::containers::collect_containers(provider.context());
    EXPECT_FALSE(containers.stats_available && containers.items.empty() &&
                 containers.runtime.empty());
}
