// JSON forms of the shared records. Every record is written into the sorted document tree,
// so members appear by name in byte order whatever the order here.
#include <rmm_common/types/containers.hpp>
#include <rmm_common/types/linux_extensions.hpp>
#include <rmm_common/types/process_net.hpp>
#include <rmm_common/types/security.hpp>
#include <rmm_common/types/software.hpp>
#include <rmm_common/types/telemetry.hpp>

#include <nlohmann/json.hpp>

#include <cmath>

namespace rmm_common::types {

namespace {

// A single-precision value as its double widening; NaN and infinities as null.
JsonTree f32(float v) {
    if (!std::isfinite(v)) return nullptr;
    return static_cast<double>(v);
}

// An optional member written as null when absent.
template <typename T>
JsonTree or_null(const std::optional<T>& v) {
    if (!v) return nullptr;
    return JsonTree(*v);
}

// An optional member left out when absent.
template <typename T>
void put_if(JsonTree& j, const char* key, const std::optional<T>& v) {
    if (v) j[key] = *v;
}

}  // namespace

namespace process_net {

void to_json(JsonTree& j, const ProcessTop& v) {
    j = JsonTree::object();
    j["pid"] = v.pid;
    j["name"] = v.name;
    j["cpuPct"] = f32(v.cpu_pct);
    j["ramBytes"] = v.ram_bytes;
    j["ramPct"] = f32(v.ram_pct);
    j["user"] = v.user;
}

void to_json(JsonTree& j, const Connection& v) {
    j = JsonTree::object();
    j["proto"] = v.proto;
    j["localAddr"] = v.local_addr;
    j["localPort"] = v.local_port;
    j["remoteAddr"] = v.remote_addr;
    j["remotePort"] = v.remote_port;
    j["state"] = v.state;
    j["pid"] = v.pid;
    j["process"] = v.process;
    j["uid"] = v.uid;
}

void to_json(JsonTree& j, const NetworkSnapshot& v) {
    j = JsonTree::object();
    j["items"] = JsonTree::array();
    for (const auto& c : v.items) j["items"].push_back(c);
    j["truncated"] = v.truncated;
    j["total"] = v.total;
}

}  // namespace process_net

namespace containers {

void to_json(JsonTree& j, const ContainerInfo& v) {
    j = JsonTree::object();
    j["id"] = v.id;
    j["name"] = v.name;
    j["image"] = v.image;
    j["state"] = v.state;
    j["status"] = v.status;
    j["health"] = v.health;
    j["created"] = v.created;
    j["ports"] = v.ports;
    j["cpuPct"] = f32(v.cpu_pct);
    j["memBytes"] = v.mem_bytes;
    j["memLimitBytes"] = v.mem_limit_bytes;
    j["runtime"] = v.runtime;
}

void to_json(JsonTree& j, const ContainerSnapshot& v) {
    j = JsonTree::object();
    j["items"] = JsonTree::array();
    for (const auto& c : v.items) j["items"].push_back(c);
    j["runtime"] = v.runtime;
    j["statsAvailable"] = v.stats_available;
}

}  // namespace containers

namespace telemetry {

void to_json(JsonTree& j, const HostsEntry& v) {
    j = JsonTree::object();
    j["ip"] = v.ip;
    j["hostnames"] = JsonTree::array();
    for (const auto& h : v.hostnames) j["hostnames"].push_back(h);
}

void to_json(JsonTree& j, const RouteEntry& v) {
    j = JsonTree::object();
    j["destination"] = v.destination;
    j["gateway"] = v.gateway;
    j["iface"] = v.iface;
    put_if(j, "metric", v.metric);
}

}  // namespace telemetry

namespace software {

void to_json(JsonTree& j, const SoftwareEntry& v) {
    j = JsonTree::object();
    j["name"] = v.name;
    j["version"] = v.version;
    j["publisher"] = or_null(v.publisher);
    j["install_date"] = or_null(v.install_date);
    j["size_bytes"] = or_null(v.size_bytes);
}

}  // namespace software

namespace linux_extensions {

std::string_view to_string(SelinuxStatus s) noexcept {
    switch (s) {
        case SelinuxStatus::Absent:
            return "absent";
        case SelinuxStatus::Permissive:
            return "permissive";
        case SelinuxStatus::Enforcing:
            return "enforcing";
        case SelinuxStatus::Disabled:
            return "disabled";
    }
    return "absent";
}

std::string_view to_string(ApparmorStatus s) noexcept {
    switch (s) {
        case ApparmorStatus::Absent:
            return "absent";
        case ApparmorStatus::Loaded:
            return "loaded";
        case ApparmorStatus::Enforcing:
            return "enforcing";
        case ApparmorStatus::Complain:
            return "complain";
    }
    return "absent";
}

void to_json(JsonTree& j, SelinuxStatus v) {
    j = std::string(to_string(v));
}
void to_json(JsonTree& j, ApparmorStatus v) {
    j = std::string(to_string(v));
}

}  // namespace linux_extensions

namespace security {

void to_json(JsonTree& j, const AntivirusState& v) {
    j = JsonTree::object();
    j["installed"] = v.installed;
    j["enabled"] = v.enabled;
    j["up_to_date"] = v.up_to_date;
    j["product_name"] = or_null(v.product_name);
    j["engine_version"] = or_null(v.engine_version);
    j["signature_age_days"] = or_null(v.signature_age_days);
    j["last_scan_time"] = or_null(v.last_scan_time);
    j["real_time_protection"] = or_null(v.real_time_protection);
}

void to_json(JsonTree& j, const FirewallState& v) {
    j = JsonTree::object();
    j["enabled"] = v.enabled;
    j["product_name"] = or_null(v.product_name);
    j["stealth_mode"] = or_null(v.stealth_mode);
    put_if(j, "engine", v.engine);
    put_if(j, "rule_count", v.rule_count);
    put_if(j, "default_deny", v.default_deny);
}

void to_json(JsonTree& j, const EncryptionState& v) {
    j = JsonTree::object();
    j["enabled"] = v.enabled;
    j["method"] = or_null(v.method);
    j["encrypted_volumes"] = JsonTree::array();
    for (const auto& e : v.encrypted_volumes) j["encrypted_volumes"].push_back(e);
}

void to_json(JsonTree& j, const OsLicenseState& v) {
    j = JsonTree::object();
    j["licensed"] = v.licensed;
    j["edition"] = or_null(v.edition);
}

void to_json(JsonTree& j, const LuksDeviceInfo& v) {
    j = JsonTree::object();
    j["mapper_name"] = v.mapper_name;
    j["source_device"] = v.source_device;
    j["active"] = v.active;
    j["cipher"] = or_null(v.cipher);
    j["key_size_bits"] = or_null(v.key_size_bits);
    j["version"] = or_null(v.version);
}

void to_json(JsonTree& j, const LinuxSecurityExtras& v) {
    j = JsonTree::object();
    j["apparmor_status"] = v.apparmor_status;
    j["apparmor_profiles_total"] = v.apparmor_profiles_total;
    j["apparmor_profiles_enforced"] = v.apparmor_profiles_enforced;
    j["apparmor_profiles_complaining"] = v.apparmor_profiles_complaining;
    j["selinux_status"] = v.selinux_status;
    j["cgroup_v2_enabled"] = v.cgroup_v2_enabled;
    if (v.luks_devices) {
        JsonTree list = JsonTree::array();
        for (const auto& d : *v.luks_devices) list.push_back(d);
        j["luks_devices"] = std::move(list);
    }
}

void to_json(JsonTree& j, const SecurityState& v) {
    j = JsonTree::object();
    j["antivirus"] = v.antivirus;
    j["firewall"] = v.firewall;
    j["encryption"] = v.encryption;
    j["os_license"] = or_null(v.os_license);
    put_if(j, "linux_extras", v.linux_extras);
}

}  // namespace security

}  // namespace rmm_common::types
