#include <rmm_common/types/backup.hpp>
#include <rmm_common/types/containers.hpp>
#include <rmm_common/types/process_net.hpp>
#include <rmm_common/types/security.hpp>
#include <rmm_common/types/software.hpp>
#include <rmm_common/types/telemetry.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// Replaced global deallocation: when a watched block is released, remember whether its
// first bytes were all zero at that moment.
namespace watch {
const void* block = nullptr;
std::size_t length = 0;
int released = 0;
bool zero_at_release = false;

void check(void* p) noexcept {
    if (p && p == block) {
        const auto* c = static_cast<const unsigned char*>(p);
        bool zero = true;
        for (std::size_t i = 0; i < length; ++i) zero = zero && c[i] == 0;
        zero_at_release = zero;
        ++released;
        block = nullptr;
    }
}
}  // namespace watch

void operator delete(void* p) noexcept {
    watch::check(p);
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    watch::check(p);
    std::free(p);
}
void* operator new(std::size_t n) {
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}

namespace {

using nlohmann::json;
namespace pn = rmm_common::types::process_net;
namespace ct = rmm_common::types::containers;
namespace tm = rmm_common::types::telemetry;
namespace sw = rmm_common::types::software;
namespace sec = rmm_common::types::security;
namespace lx = rmm_common::types::linux_extensions;
using rmm_common::types::backup::Passphrase;

template <typename T>
std::string dumped(const T& v) {
    return json(v).dump();
}

TEST(Records, ProcessAndSocketGolden) {
    pn::ProcessTop top{4242, "nginx", 12.5f, 1048576, 0.1f, "www-data"};
    EXPECT_EQ(
        dumped(top),
        R"({"cpuPct":12.5,"name":"nginx","pid":4242,"ramBytes":1048576,"ramPct":0.10000000149011612,"user":"www-data"})");
    top.cpu_pct = std::numeric_limits<float>::quiet_NaN();
    top.ram_pct = std::numeric_limits<float>::infinity();
    EXPECT_EQ(
        dumped(top),
        R"({"cpuPct":null,"name":"nginx","pid":4242,"ramBytes":1048576,"ramPct":null,"user":"www-data"})");

    pn::Connection c{"tcp", "10.0.0.5", 443, "203.0.113.9", 51234, "ESTABLISHED", 77, "nginx", 33};
    pn::NetworkSnapshot snap{{c}, true, 1234};
    EXPECT_EQ(
        dumped(snap),
        R"({"items":[{"localAddr":"10.0.0.5","localPort":443,"pid":77,"process":"nginx","proto":"tcp",)"
        R"("remoteAddr":"203.0.113.9","remotePort":51234,"state":"ESTABLISHED","uid":33}],"total":1234,"truncated":true})");
    EXPECT_EQ(dumped(pn::NetworkSnapshot{}), R"({"items":[],"total":0,"truncated":false})");
}

TEST(Records, ContainerGoldenKeyOrder) {
    ct::ContainerInfo c{
        "abc",    "web", "nginx:1", "running", "Up 2 hours", "healthy", "2026-01-01T00:00:00Z",
        "80/tcp", 1.5f,  100,       200,       "docker"};
    const json j = c;
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"cpuPct", "created", "health", "id", "image",
                                              "memBytes", "memLimitBytes", "name", "ports",
                                              "runtime", "state", "status"}));
    EXPECT_EQ(dumped(ct::ContainerSnapshot{{}, "podman", true}),
              R"({"items":[],"runtime":"podman","statsAvailable":true})");
    EXPECT_EQ(json(ct::ContainerSnapshot{{c}, "docker", false})["items"][0]["memLimitBytes"], 200);
}

TEST(Records, HostsAndRoutes) {
    EXPECT_EQ(dumped(tm::HostsEntry{"127.0.0.1", {"localhost", "box"}}),
              R"({"hostnames":["localhost","box"],"ip":"127.0.0.1"})");
    EXPECT_EQ(dumped(tm::HostsEntry{"::1", {}}), R"({"hostnames":[],"ip":"::1"})");
    EXPECT_EQ(dumped(tm::RouteEntry{"0.0.0.0/0", "10.0.0.1", "eth0", -1}),
              R"({"destination":"0.0.0.0/0","gateway":"10.0.0.1","iface":"eth0","metric":-1})");
    EXPECT_EQ(dumped(tm::RouteEntry{"10.0.0.0/8", "", "eth0", std::nullopt}),
              R"({"destination":"10.0.0.0/8","gateway":"","iface":"eth0"})");
}

TEST(Records, SoftwareNullWhenAbsent) {
    EXPECT_EQ(
        dumped(sw::SoftwareEntry{"curl", "7.88", std::nullopt, std::nullopt, std::nullopt}),
        R"({"install_date":null,"name":"curl","publisher":null,"size_bytes":null,"version":"7.88"})");
    EXPECT_EQ(
        dumped(sw::SoftwareEntry{"curl", "7.88", "Debian", "2026-01-01", 12345}),
        R"({"install_date":"2026-01-01","name":"curl","publisher":"Debian","size_bytes":12345,"version":"7.88"})");
}

TEST(Records, FirewallPresenceRules) {
    sec::FirewallState fw;
    fw.enabled = true;
    EXPECT_EQ(dumped(fw), R"({"enabled":true,"product_name":null,"stealth_mode":null})");
    fw.product_name = "nftables";
    fw.engine = "nftables";
    fw.rule_count = 12;
    fw.default_deny = false;
    EXPECT_EQ(
        dumped(fw),
        R"({"default_deny":false,"enabled":true,"engine":"nftables","product_name":"nftables","rule_count":12,"stealth_mode":null})");
}

TEST(Records, SecurityStateGolden) {
    sec::SecurityState s;
    s.encryption.encrypted_volumes = {"/dev/sda2"};
    EXPECT_EQ(
        dumped(s),
        R"({"antivirus":{"enabled":false,"engine_version":null,"installed":false,"last_scan_time":null,)"
        R"("product_name":null,"real_time_protection":null,"signature_age_days":null,"up_to_date":false},)"
        R"("encryption":{"enabled":false,"encrypted_volumes":["/dev/sda2"],"method":null},)"
        R"("firewall":{"enabled":false,"product_name":null,"stealth_mode":null},"os_license":null})");
    s.os_license = sec::OsLicenseState{true, std::nullopt};
    sec::LinuxSecurityExtras x;
    x.apparmor_status = lx::ApparmorStatus::Complain;
    x.apparmor_profiles_total = 40;
    x.apparmor_profiles_enforced = 30;
    x.apparmor_profiles_complaining = 10;
    x.selinux_status = lx::SelinuxStatus::Permissive;
    x.cgroup_v2_enabled = true;
    s.linux_extras = x;
    json j = s;
    EXPECT_EQ(j["os_license"].dump(), R"({"edition":null,"licensed":true})");
    EXPECT_EQ(
        j["linux_extras"].dump(),
        R"({"apparmor_profiles_complaining":10,"apparmor_profiles_enforced":30,"apparmor_profiles_total":40,)"
        R"("apparmor_status":"complain","cgroup_v2_enabled":true,"selinux_status":"permissive"})");
    x.luks_devices.emplace();  // present but empty
    EXPECT_EQ(json(x)["luks_devices"].dump(), "[]");
    x.luks_devices->push_back(
        {"cryptroot", "/dev/sda3", true, "aes-xts-plain64", 512, std::nullopt});
    EXPECT_EQ(
        json(x)["luks_devices"].dump(),
        R"([{"active":true,"cipher":"aes-xts-plain64","key_size_bits":512,"mapper_name":"cryptroot",)"
        R"("source_device":"/dev/sda3","version":null}])");
}

TEST(Records, EnumTexts) {
    const std::pair<lx::SelinuxStatus, const char*> se[] = {
        {lx::SelinuxStatus::Absent, "absent"},
        {lx::SelinuxStatus::Permissive, "permissive"},
        {lx::SelinuxStatus::Enforcing, "enforcing"},
        {lx::SelinuxStatus::Disabled, "disabled"}};
    for (const auto& [v, t] : se) EXPECT_EQ(json(v), t);
    const std::pair<lx::ApparmorStatus, const char*> aa[] = {
        {lx::ApparmorStatus::Absent, "absent"},
        {lx::ApparmorStatus::Loaded, "loaded"},
        {lx::ApparmorStatus::Enforcing, "enforcing"},
        {lx::ApparmorStatus::Complain, "complain"}};
    for (const auto& [v, t] : aa) EXPECT_EQ(json(v), t);
}

TEST(Passphrase, CopyKeepsTextAndDiscardWipesBeforeRelease) {
    const std::string secret(64, 'k');  // long enough to live on the heap
    auto* p = new Passphrase(secret);
    Passphrase copy = *p;
    EXPECT_EQ(copy.expose(), secret);
    watch::block = p->expose().data();
    watch::length = secret.size();
    watch::released = 0;
    delete p;
    EXPECT_EQ(watch::released, 1);
    EXPECT_TRUE(watch::zero_at_release);
    EXPECT_EQ(copy.expose(), secret);

    // Overwriting a value discards the old text the same way.
    Passphrase q(secret);
    watch::block = q.expose().data();
    watch::released = 0;
    q = Passphrase(std::string(80, 'z'));
    EXPECT_EQ(watch::released, 1);
    EXPECT_TRUE(watch::zero_at_release);
    EXPECT_EQ(q.expose(), std::string(80, 'z'));
}

TEST(Passphrase, ShortTextInsideTheObjectIsWiped) {
    alignas(Passphrase) unsigned char storage[sizeof(Passphrase)];
    auto* p = new (storage) Passphrase(std::string("pw"));
    const char* where = p->expose().data();
    ASSERT_GE(reinterpret_cast<const unsigned char*>(where), storage);  // inline buffer
    ASSERT_LT(reinterpret_cast<const unsigned char*>(where), storage + sizeof storage);
    Passphrase moved(std::move(*p));
    EXPECT_EQ(moved.expose(), "pw");
    EXPECT_EQ(std::memcmp(where, "\0\0", 2), 0);  // the moved-from value holds no copy
    p->~Passphrase();
    EXPECT_EQ(std::memcmp(where, "\0\0", 2), 0);
}

}  // namespace
