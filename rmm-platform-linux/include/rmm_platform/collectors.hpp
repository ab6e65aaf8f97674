// The collector interfaces of the platform layer. Callers name the concrete collectors
// (or take them as type parameters); these concepts state what each must offer. Every
// operation is synchronous, takes the collector by shared reference and returns its
// result or an RmmError.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <tl/expected.hpp>

#include <rmm_common/error.hpp>

#include "rmm_platform_linux/records.hpp"

namespace rmm_platform {

using rmm_common::error::RmmError;
namespace records = rmm_platform_linux::records;

template <typename R, typename T>
concept Yields = std::same_as<R, tl::expected<T, RmmError>>;

template <typename C>
concept SystemMetricsCollector = requires(const C& c) {
    { c.collect_all() } -> Yields<records::TelemetrySnapshot>;
    { c.collect_cpu() } -> Yields<records::CpuMetrics>;
    { c.collect_ram() } -> Yields<records::MemoryMetrics>;
    { c.collect_battery() } -> Yields<std::optional<records::BatteryMetrics>>;
    { c.collect_network() } -> Yields<std::vector<records::NetworkMetrics>>;
};

template <typename C>
concept NetworkCollector = requires(const C& c, std::size_t max_connections) {
    { c.collect_all(max_connections) } -> Yields<records::NetworkSnapshot>;
};

template <typename C>
concept ProcessCollector = requires(const C& c, std::size_t n) {
    { c.collect_top(n) } -> Yields<std::vector<records::ProcessTop>>;
};

template <typename C>
concept SoftwareInventoryCollector = requires(const C& c) {
    { c.list_installed() } -> Yields<std::vector<records::SoftwareEntry>>;
};

// The patch list type is the package engines' own record.
template <typename C>
concept PatchManager = requires(const C& c) {
    c.scan_available();
    { c.pending_reboot() } -> Yields<bool>;
};

template <typename C, typename SecurityState>
concept SecurityStateCollector = requires(const C& c) {
    { c.collect_state() } -> Yields<SecurityState>;
};

}  // namespace rmm_platform
