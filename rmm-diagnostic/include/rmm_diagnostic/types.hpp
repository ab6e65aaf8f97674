// What a diagnostic bundle collects, what it holds and how it ended.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include "rmm_agent_api/time_source.hpp"

namespace rmm_diagnostic::types {

inline constexpr const char* kDefaultOutputDir = "/var/opt/veltrane/agent-server/diagnostics";
inline constexpr const char* kDefaultConfigDir = "/etc/opt/veltrane/agent-server";
inline constexpr std::uint32_t kJournalLineCap = 100000;

struct BundleSpec {
    std::optional<std::string> upload_url;
    std::optional<std::string> enrolled_domain;
    std::optional<std::string> bundle_id;
    std::optional<std::string> output_dir;
    std::optional<std::string> config_dir;
    std::uint32_t include_journal_lines = 10000;
    std::uint32_t telemetry_snapshot_rows = 500;
    std::uint32_t alerts_snapshot_rows = 100;
    // The clock the bundle's name and entry times are read from (its wall time).
    const rmm_agent_api::TimeSource* time = &rmm_agent_api::system_time();

    bool operator==(const BundleSpec&) const = default;
};

struct BundleEntry {
    std::string path;  // inside the archive, "/" separated
    std::string data;  // bytes
};

struct UploadSkipped {
    bool operator==(const UploadSkipped&) const = default;
};
struct UploadSucceeded {
    std::uint16_t http_status = 0;
    bool operator==(const UploadSucceeded&) const = default;
};
struct UploadFailed {
    std::string reason;
    bool operator==(const UploadFailed&) const = default;
};
using UploadOutcome = std::variant<UploadSkipped, UploadSucceeded, UploadFailed>;

// "Skipped", "Succeeded { http_status: 200 }", "Failed { reason: \"…\" }".
std::string to_string(const UploadOutcome& outcome);

struct BundleResult {
    std::string path;
    std::string sha256;
    std::optional<std::string> bundle_id;
    UploadOutcome upload = UploadSkipped{};
    std::uint64_t size_bytes = 0;
    std::uint32_t entry_count = 0;
};

// One row of the telemetry queue as the snapshot gives it.
struct QueueRow {
    std::int64_t id = 0;
    std::string kind;
    std::string payload;
    std::int64_t enqueued_at_ms = 0;
    std::uint32_t retry_count = 0;
};

// The telemetry queue's snapshot of its oldest unflushed rows (they stay queued).
class TelemetrySnapshotSource {
  public:
    virtual ~TelemetrySnapshotSource() = default;
    [[nodiscard]] virtual tl::expected<std::vector<QueueRow>, std::string> snapshot(
        std::uint32_t limit) = 0;
};

// Recent alert records, each in its compact JSON form.
class AlertHistorySource {
  public:
    virtual ~AlertHistorySource() = default;
    [[nodiscard]] virtual tl::expected<std::vector<std::string>, std::string> recent(
        std::uint32_t limit) = 0;
};

}  // namespace rmm_diagnostic::types
