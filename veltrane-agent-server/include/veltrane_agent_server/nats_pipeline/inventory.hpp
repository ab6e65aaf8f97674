// Hardware inventory of the inventory heartbeat: processor, memory, network adapters,
// firmware, operating system, install date and per-disk SMART reliability.
//
// Everything is read through `HostSources` (a root prefix for /proc, /sys and /etc, and the
// command source the probe programs run through), so tests point it at fixture trees and
// canned outputs.
#pragma once

#include <rmm_protocol/events.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rmm_platform_linux::cmd_util {
class CommandSource;
struct Command;
}  // namespace rmm_platform_linux::cmd_util

namespace veltrane_agent_server::nats_pipeline {

struct HostSources {
    // Prefix for the host's absolute paths; empty = the real root.
    std::filesystem::path root;
    // Where programs run; null = real children.
    std::shared_ptr<rmm_platform_linux::cmd_util::CommandSource> commands;
    // Deadline of the findmnt, tune2fs and smartctl probes.
    std::chrono::milliseconds probe_deadline{15'000};

    std::filesystem::path path(std::string_view absolute) const;
    rmm_platform_linux::cmd_util::CommandSource& source() const;
};

struct CpuSummary {
    std::string model;
    std::uint32_t cores = 0;
    std::uint32_t threads = 0;
    bool operator==(const CpuSummary&) const = default;
};

// /proc/cpuinfo: model name (cut at a second ':'), "processor" line count, "cpu cores" or
// the processor count.
CpuSummary parse_cpuinfo(std::string_view text);
// MemTotal of /proc/meminfo in bytes (saturating); 0 when absent.
std::uint64_t parse_mem_total(std::string_view text);
// "MM/DD/YYYY" -> "YYYY-MM-DD" (month and day padded to two characters); else empty.
std::string bios_date_ymd(std::string_view dmi_date);
// The "Filesystem created:" line of a tune2fs listing as "%Y-%m-%d"; else empty.
std::string tune2fs_created_date(std::string_view listing);
// A disk record from smartctl's JSON output; nothing when it does not parse.
std::optional<rmm_protocol::DiskReliability> parse_smartctl(std::string_view json, std::string device,
                                                            std::string media_type);

// The DMI attribute /sys/class/dmi/id/{name}, trimmed; empty when unreadable.
std::string read_dmi(const HostSources& host, std::string_view name);
// Standard output of a bounded run (C locale, 4 MiB caps, the probe deadline) whatever its
// exit status; empty when it could not be started or passed the deadline (the child and its
// process group are killed then).
std::string probe_stdout(const HostSources& host, const rmm_platform_linux::cmd_util::Command& command);

// Builds the hardware description; never fails. Blocking: run it on the blocking pool.
rmm_protocol::HardwareInfo collect_hardware_info(const HostSources& host);

}  // namespace veltrane_agent_server::nats_pipeline
