// Pure parsers of hardware descriptions: /proc/cpuinfo topology, and the storage
// controllers of a PCI listing ("lspci -mm") plus /proc/mdstat.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "rmm_platform_linux/records.hpp"

namespace rmm_platform_linux::hardware_parse {

struct CpuTopology {
    std::optional<std::uint32_t> clock_mhz;
    std::uint32_t sockets = 1;
    std::uint32_t physical_cores = 1;
    std::uint32_t logical_processors = 1;
    bool operator==(const CpuTopology&) const = default;
};

CpuTopology parse_cpuinfo_topology(std::string_view cpuinfo);

// PCI storage controllers in listing order, then the active md arrays in mdstat order.
std::vector<records::StorageController> parse_storage_controllers(std::string_view lspci_mm,
                                                                  std::string_view mdstat);

}  // namespace rmm_platform_linux::hardware_parse
