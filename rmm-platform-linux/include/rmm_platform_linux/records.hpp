// The records the collectors fill, under the names the host readers use; each is one of the
// shared records of rmm_common.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <rmm_common/types/containers.hpp>
#include <rmm_common/types/linux_extensions.hpp>
#include <rmm_common/types/process_net.hpp>
#include <rmm_common/types/software.hpp>
#include <rmm_common/types/telemetry.hpp>

namespace rmm_platform_linux::records {

using rmm_common::types::containers::ContainerInfo;
using rmm_common::types::containers::ContainerSnapshot;
using rmm_common::types::linux_extensions::ApparmorStatus;
using rmm_common::types::linux_extensions::LinuxPackage;
using rmm_common::types::linux_extensions::LinuxTelemetryExtensions;
using rmm_common::types::linux_extensions::SelinuxStatus;
using rmm_common::types::process_net::Connection;
using rmm_common::types::process_net::NetworkSnapshot;
using rmm_common::types::process_net::ProcessTop;
using rmm_common::types::software::SoftwareEntry;
using rmm_common::types::telemetry::BatteryMetrics;
using rmm_common::types::telemetry::CpuMetrics;
using rmm_common::types::telemetry::DiskMetrics;
using rmm_common::types::telemetry::HostsEntry;
using rmm_common::types::telemetry::InterfaceAddress;
using rmm_common::types::telemetry::MemoryMetrics;
using rmm_common::types::telemetry::NetworkMetrics;
using rmm_common::types::telemetry::RouteEntry;
using rmm_common::types::telemetry::StorageController;
using rmm_common::types::telemetry::TelemetrySnapshot;

}  // namespace rmm_platform_linux::records
