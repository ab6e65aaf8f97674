// Smoke runs of the provider on the live host.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <rmm_testing/mount_ns.hpp>

#include "rmm_platform/collectors.hpp"
#include "rmm_platform_linux/containers.hpp"
#include "rmm_platform_linux/failed_units.hpp"
#include "rmm_platform_linux/log_sources.hpp"
#include "rmm_platform_linux/provider.hpp"
#include "rmm_platform_linux/software.hpp"

namespace rp = rmm_platform_linux;

static_assert(rmm_platform::SystemMetricsCollector<rp::metrics::LinuxMetrics>);
static_assert(rmm_platform::NetworkCollector<rp::network::LinuxNetwork>);
static_assert(rmm_platform::ProcessCollector<rp::processes::LinuxProcesses>);
static_assert(rmm_platform::SoftwareInventoryCollector<rp::software::LinuxSoftware>);

// rpm keeps its database under the home directory (~/.rpmdb with Debian's rpm), so the
// software listing's rpm query gets a home of its own, removed when the tests end: the
// host's home stays as it was.
class PrivateHome : public ::testing::Environment {
  public:
    void SetUp() override {
        char tmpl[] = "/tmp/live-home-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(::setenv("HOME", tmpl, 1), 0);
    }
    void TearDown() override {
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }

  private:
    std::string dir_;
};
const auto* const kPrivateHome = ::testing::AddGlobalTestEnvironment(new PrivateHome);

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
    // The firewall probes run the front ends, which write their lock files under /run: the
    // test runs only where the tests' launcher made /run private.
    RMM_SKIP_WITHOUT_NAMESPACES();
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
    // The runtimes are looked for on this process's PATH, as the agent's settings hand it in.
    const char* path = std::getenv("PATH");
    auto containers = rp::containers::collect_containers(
        provider.context(), path ? std::optional<std::string>(path) : std::nullopt);
    EXPECT_FALSE(containers.stats_available && containers.items.empty() &&
                 containers.runtime.empty());
}

// The real dpkg-query over a private package database (DPKG_ADMINDIR, which the listing
// inherits with the agent's environment): installed, held and unpacked packages are listed;
// one removed with its configuration kept and one purged are not.
TEST(LiveHost, SoftwareFromAPrivateDpkgDatabase) {
    char tmpl[] = "/tmp/dpkg-admin-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::filesystem::path dir = tmpl;
    std::filesystem::create_directories(dir / "info");
    std::filesystem::create_directories(dir / "updates");
    auto stanza = [](const std::string& name, const std::string& status, const std::string& version,
                     const std::string& size) {
        std::string s = "Package: " + name + "\nStatus: " + status +
                        "\nPriority: optional\nMaintainer: Ops <ops@example.invalid>\n"
                        "Architecture: amd64\n";
        if (!version.empty()) s += "Version: " + version + "\n";
        if (!size.empty()) s += "Installed-Size: " + size + "\n";
        return s + "Description: test package\n\n";
    };
    std::ofstream(dir / "status") << stanza("curl", "install ok installed", "7.88.1-10", "450")
                                  << stanza("held-tool", "hold ok installed", "2.0-1", "12")
                                  << stanza("old-kernel", "deinstall ok config-files", "5.10", "")
                                  << stanza("purged", "purge ok not-installed", "", "")
                                  << stanza("unpacked", "install ok unpacked", "1.0", "3");
    const char* before = std::getenv("DPKG_ADMINDIR");
    const std::optional<std::string> saved =
        before ? std::optional<std::string>(before) : std::nullopt;
    ASSERT_EQ(::setenv("DPKG_ADMINDIR", dir.c_str(), 1), 0);
    auto list = rp::software::LinuxSoftware().list_installed();
    if (saved)
        ::setenv("DPKG_ADMINDIR", saved->c_str(), 1);
    else
        ::unsetenv("DPKG_ADMINDIR");
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(list);
    // Debian entries come first, in the listing's (name) order.
    ASSERT_GE(list->size(), 3u);
    std::vector<std::string> names;
    for (std::size_t i = 0; i < 3; ++i) names.push_back((*list)[i].name);
    EXPECT_EQ(names, (std::vector<std::string>{"curl", "held-tool", "unpacked"}));
    EXPECT_EQ((*list)[1].version, "2.0-1");
    EXPECT_EQ((*list)[1].size_bytes, 12u * 1024);
    for (const auto& e : *list) {
        EXPECT_NE(e.name, "old-kernel");
        EXPECT_NE(e.name, "purged");
    }
}
