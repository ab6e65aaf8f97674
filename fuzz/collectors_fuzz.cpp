// The host parsers of the collectors: what /proc, /sys, /etc and the programs they run print
// (proc, mounts, net, os-release, dpkg/rpm/snap/flatpak, smartctl, sensors, docker, failed units).
// The first byte picks the parser.
#include <cstddef>
#include <cstdint>

#include "fuzz_input.hpp"
#include "rmm_common/os_release.hpp"
#include "rmm_platform_linux/containers.hpp"
#include "rmm_platform_linux/failed_units.hpp"
#include "rmm_platform_linux/hardware_parse.hpp"
#include "rmm_platform_linux/host_facts.hpp"
#include "rmm_platform_linux/inventory.hpp"
#include "rmm_platform_linux/log_sources.hpp"
#include "rmm_platform_linux/metrics_disks.hpp"
#include "rmm_platform_linux/metrics_sensors.hpp"
#include "rmm_platform_linux/metrics_smart.hpp"
#include "rmm_platform_linux/network_parse.hpp"
#include "rmm_platform_linux/proc_reader.hpp"
#include "rmm_platform_linux/process_parse.hpp"
#include "rmm_platform_linux/security_apparmor.hpp"
#include "rmm_platform_linux/software.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace pl = rmm_platform_linux;
    const auto in = fuzz_input::select(data, size, 30);
    const std::string_view t = in.rest;
    switch (in.choice) {
        case 0:
            (void)pl::containers::parse_ps(t, "docker");
            break;
        case 1:
            (void)pl::containers::parse_stats(t);
            break;
        case 2:
            (void)pl::failed_units::parse_failed_units(t);
            break;
        case 3:
            (void)pl::hardware_parse::parse_cpuinfo_topology(t);
            break;
        case 4: {
            const auto cut = t.find('\x1f');
            (void)pl::hardware_parse::parse_storage_controllers(
                t.substr(0, cut), cut == std::string_view::npos ? "" : t.substr(cut + 1));
            break;
        }
        case 5:
            (void)pl::host_facts::parse_uptime_seconds(t);
            break;
        case 6:
            (void)pl::host_facts::parse_load_average(t);
            break;
        case 7:
            (void)pl::inventory::parse_cpuinfo(t);
            break;
        case 8:
            (void)pl::inventory::parse_mem_total(t);
            break;
        case 9:
            (void)pl::inventory::parse_smartctl(t, "/dev/sda", "hdd");
            break;
        case 10:
            (void)pl::inventory::parse_proc_modules(t);
            break;
        case 11:
            (void)pl::log_sources::parse_docker_ps(t);
            break;
        case 12:
            (void)pl::metrics_disks::parse_mount_lines(t);
            break;
        case 13:
            (void)pl::metrics_sensors::parse_sensors_output(t);
            break;
        case 14:
            (void)pl::metrics_smart::parse_smartctl_json(t);
            break;
        case 15:
            (void)pl::network_parse::parse_etc_hosts(t);
            break;
        case 16:
            (void)pl::network_parse::parse_resolv_conf(t);
            break;
        case 17:
            (void)pl::network_parse::parse_ip_route(t);
            break;
        case 18:
            (void)pl::network_parse::parse_default_gateway(t);
            break;
        case 19:
            (void)pl::network_parse::parse_proc_net(t, "tcp6", true);
            break;
        case 20:
            (void)pl::proc_reader::parse_proc_stat(t);
            break;
        case 21:
            (void)pl::proc_reader::parse_proc_meminfo(t);
            break;
        case 22:
            (void)pl::proc_reader::parse_proc_diskstats(t);
            break;
        case 23:
            (void)pl::process_parse::parse_pid_stat(t);
            break;
        case 24:
            (void)pl::process_parse::parse_pid_status(t);
            break;
        case 25:
            (void)pl::security::apparmor::parse_aa_status_json(t);
            break;
        case 26:
            // Was the unit listing, which now comes from the service manager's client.
            break;
        case 27:
            (void)pl::software::parse_dpkg_query(t);
            break;
        case 28:
            (void)pl::software::parse_rpm_query(t);
            break;
        case 29:
            (void)rmm_common::os_release::parse(t);
            (void)pl::software::parse_snap_list(t);
            (void)pl::software::parse_flatpak_list(t);
            (void)pl::network_parse::parse_proc_net(t, "tcp", false);
            break;
    }
    return 0;
}
