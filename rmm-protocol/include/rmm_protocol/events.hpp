// The payload messages of AgentEvent and the messages nested in them. Plain records; each
// lists its fields once for the generic codec. Fields that the agent always sends with a
// fixed value carry that value as their default.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "rmm_protocol/commands.hpp"
#include "rmm_protocol/schema.hpp"
#include "rmm_protocol/timestamp.hpp"

namespace rmm_protocol {

// The host's machine name as uname reports it ("x86_64", "aarch64", ...).
const std::string& host_architecture();

struct HeartbeatLightEvent {
    std::uint32_t uptime_seconds = 0;
    // always true
    bool online = true;
    // always 0
    std::uint32_t pending_alerts = 0;
    RMM_PROTO_MESSAGE(HeartbeatLightEvent, RMM_PROTO_FIELD(1, uptime_seconds),
                      RMM_PROTO_FIELD(2, online), RMM_PROTO_FIELD(3, pending_alerts))
};

struct DiskUsage {
    std::string mount_point;
    std::uint64_t total_bytes = 0;
    std::uint64_t used_bytes = 0;
    std::string filesystem;
    RMM_PROTO_MESSAGE(DiskUsage, RMM_PROTO_FIELD(1, mount_point), RMM_PROTO_FIELD(2, total_bytes),
                      RMM_PROTO_FIELD(3, used_bytes), RMM_PROTO_FIELD(4, filesystem))
};

struct NetworkStats {
    std::uint64_t bytes_sent = 0;
    std::uint64_t bytes_received = 0;
    std::uint32_t connections = 0;
    RMM_PROTO_MESSAGE(NetworkStats, RMM_PROTO_FIELD(1, bytes_sent),
                      RMM_PROTO_FIELD(2, bytes_received), RMM_PROTO_FIELD(3, connections))
};

struct SystemMetrics {
    float cpu_percent = 0.0F;
    std::uint64_t memory_used_bytes = 0;
    std::uint64_t memory_total_bytes = 0;
    std::vector<DiskUsage> disks;
    std::optional<NetworkStats> network;
    std::optional<Timestamp> collected_at;
    RMM_PROTO_MESSAGE(SystemMetrics, RMM_PROTO_FIELD(1, cpu_percent),
                      RMM_PROTO_FIELD(2, memory_used_bytes), RMM_PROTO_FIELD(3, memory_total_bytes),
                      RMM_PROTO_FIELD(4, disks), RMM_PROTO_FIELD(5, network),
                      RMM_PROTO_FIELD(6, collected_at))
};

struct HeartbeatFullEvent {
    std::optional<HeartbeatLightEvent> light;
    // never set by the agent
    std::optional<SystemMetrics> metrics;
    RMM_PROTO_MESSAGE(HeartbeatFullEvent, RMM_PROTO_FIELD(1, light), RMM_PROTO_FIELD(2, metrics))
};

struct ServiceState {
    std::string name;
    std::string description;
    std::string active_state;
    // "unknown" when none was reported
    std::string unit_file_state = "unknown";
    RMM_PROTO_MESSAGE(ServiceState, RMM_PROTO_FIELD(1, name), RMM_PROTO_FIELD(2, description),
                      RMM_PROTO_FIELD(3, active_state), RMM_PROTO_FIELD(4, unit_file_state))
};

struct ProcessTop {
    std::uint32_t pid = 0;
    std::string name;
    float cpu_percent = 0.0F;
    std::uint64_t memory_bytes = 0;
    RMM_PROTO_MESSAGE(ProcessTop, RMM_PROTO_FIELD(1, pid), RMM_PROTO_FIELD(2, name),
                      RMM_PROTO_FIELD(3, cpu_percent), RMM_PROTO_FIELD(4, memory_bytes))
};

struct LocalAlert {
    std::string alert_id;
    std::string severity;
    std::string message;
    std::optional<Timestamp> raised_at;
    RMM_PROTO_MESSAGE(LocalAlert, RMM_PROTO_FIELD(1, alert_id), RMM_PROTO_FIELD(2, severity),
                      RMM_PROTO_FIELD(3, message), RMM_PROTO_FIELD(4, raised_at))
};

struct FirewallSnapshotPayload {
    std::string engine;
    std::string default_policies_json;
    std::vector<FirewallRule> rules;
    std::optional<Timestamp> captured_at;
    // the count the rule listing carries
    std::uint32_t rule_count = 0;
    // absent when the listing keeps none
    std::optional<std::string> raw_output;
    RMM_PROTO_MESSAGE(FirewallSnapshotPayload, RMM_PROTO_FIELD(1, engine),
                      RMM_PROTO_FIELD(2, default_policies_json), RMM_PROTO_FIELD(3, rules),
                      RMM_PROTO_FIELD(4, captured_at), RMM_PROTO_FIELD(5, rule_count),
                      RMM_PROTO_FIELD(6, raw_output))
};

struct HeartbeatExtendedEvent {
    std::optional<HeartbeatFullEvent> full;
    std::vector<ServiceState> services;
    // always empty
    std::vector<ProcessTop> top_processes;
    // always empty
    std::vector<LocalAlert> local_alerts;
    // absent when no listing could be taken
    std::optional<FirewallSnapshotPayload> firewall;
    RMM_PROTO_MESSAGE(HeartbeatExtendedEvent, RMM_PROTO_FIELD(1, full),
                      RMM_PROTO_FIELD(2, services), RMM_PROTO_FIELD(3, top_processes),
                      RMM_PROTO_FIELD(4, local_alerts), RMM_PROTO_FIELD(5, firewall))
};

struct SoftwareEntry {
    std::string name;
    std::string version;
    std::string publisher;
    std::string install_date;
    std::uint64_t size_bytes = 0;
    RMM_PROTO_MESSAGE(SoftwareEntry, RMM_PROTO_FIELD(1, name), RMM_PROTO_FIELD(2, version),
                      RMM_PROTO_FIELD(3, publisher), RMM_PROTO_FIELD(4, install_date),
                      RMM_PROTO_FIELD(5, size_bytes))
};

struct DiskReliability {
    std::string device;
    std::string media_type;
    std::uint64_t power_on_hours = 0;
    std::uint32_t wear_percent = 0;
    std::uint32_t reallocated_sectors = 0;
    std::string health;
    RMM_PROTO_MESSAGE(DiskReliability, RMM_PROTO_FIELD(1, device), RMM_PROTO_FIELD(2, media_type),
                      RMM_PROTO_FIELD(3, power_on_hours), RMM_PROTO_FIELD(4, wear_percent),
                      RMM_PROTO_FIELD(5, reallocated_sectors), RMM_PROTO_FIELD(6, health))
};

struct LocalUserEntry {
    std::string username;
    std::uint32_t uid = 0;
    RMM_PROTO_MESSAGE(LocalUserEntry, RMM_PROTO_FIELD(1, username), RMM_PROTO_FIELD(2, uid))
};

struct DomainJoin {
    bool joined = false;
    std::string domain;
    std::string workgroup;
    RMM_PROTO_MESSAGE(DomainJoin, RMM_PROTO_FIELD(1, joined), RMM_PROTO_FIELD(2, domain),
                      RMM_PROTO_FIELD(3, workgroup))
};

struct HardwareInfo {
    std::string cpu_model;
    std::uint32_t cpu_cores = 0;
    std::uint32_t cpu_threads = 0;
    std::uint64_t memory_total_bytes = 0;
    std::string board_name;
    std::string bios_version;
    std::vector<std::string> network_interfaces;
    std::string bios_date;
    std::string os_install_date;
    std::vector<DiskReliability> disks;
    std::string kernel_version;
    std::string os_id;
    std::string os_version;
    std::string os_name;
    // the host's machine name (uname)
    std::string architecture = host_architecture();
    // always empty
    std::vector<LocalUserEntry> local_users;
    // never set
    std::optional<DomainJoin> domain_join;
    RMM_PROTO_MESSAGE(HardwareInfo, RMM_PROTO_FIELD(1, cpu_model), RMM_PROTO_FIELD(2, cpu_cores),
                      RMM_PROTO_FIELD(3, cpu_threads), RMM_PROTO_FIELD(4, memory_total_bytes),
                      RMM_PROTO_FIELD(5, board_name), RMM_PROTO_FIELD(6, bios_version),
                      RMM_PROTO_FIELD(7, network_interfaces), RMM_PROTO_FIELD(8, bios_date),
                      RMM_PROTO_FIELD(9, os_install_date), RMM_PROTO_FIELD(10, disks),
                      RMM_PROTO_FIELD(11, kernel_version), RMM_PROTO_FIELD(12, os_id),
                      RMM_PROTO_FIELD(13, os_version), RMM_PROTO_FIELD(14, os_name),
                      RMM_PROTO_FIELD(15, architecture), RMM_PROTO_FIELD(16, local_users),
                      RMM_PROTO_FIELD(17, domain_join))
};

struct DriverInfo {
    std::string name;
    // fields 2 to 4 are always empty
    std::string version;
    std::string provider;
    std::string description;
    RMM_PROTO_MESSAGE(DriverInfo, RMM_PROTO_FIELD(1, name), RMM_PROTO_FIELD(2, version),
                      RMM_PROTO_FIELD(3, provider), RMM_PROTO_FIELD(4, description))
};

struct HeartbeatInventoryEvent {
    std::optional<HeartbeatExtendedEvent> extended;
    std::vector<SoftwareEntry> software;
    std::optional<HardwareInfo> hardware;
    std::vector<DriverInfo> drivers;
    RMM_PROTO_MESSAGE(HeartbeatInventoryEvent, RMM_PROTO_FIELD(1, extended),
                      RMM_PROTO_FIELD(2, software), RMM_PROTO_FIELD(3, hardware),
                      RMM_PROTO_FIELD(4, drivers))
};

struct TelemetryEvent {
    // always 99
    std::int32_t kind = 99;
    std::optional<Timestamp> timestamp;
    std::string payload_json;
    RMM_PROTO_MESSAGE(TelemetryEvent, RMM_PROTO_FIELD(1, kind), RMM_PROTO_FIELD(2, timestamp),
                      RMM_PROTO_BYTES(3, payload_json))
};

struct UpdateStatusEvent {
    std::string target_version;
    std::int32_t state = 0;
    std::uint32_t progress_percent = 0;
    // always empty
    std::string detail;
    std::string error_message;
    RMM_PROTO_MESSAGE(UpdateStatusEvent, RMM_PROTO_FIELD(1, target_version),
                      RMM_PROTO_FIELD(2, state), RMM_PROTO_FIELD(3, progress_percent),
                      RMM_PROTO_FIELD(4, detail), RMM_PROTO_FIELD(5, error_message))
};

struct AgentConnectedEvent {
    std::string agent_variant = "linux-server";
    std::string agent_version;
    // always 1
    std::uint32_t protocol_version = 1;
    // always 1
    std::uint32_t capabilities_version = 1;
    std::vector<std::string> capabilities;
    std::string os = "linux";
    std::string hostname;
    RMM_PROTO_MESSAGE(AgentConnectedEvent, RMM_PROTO_FIELD(1, agent_variant),
                      RMM_PROTO_FIELD(2, agent_version), RMM_PROTO_FIELD(3, protocol_version),
                      RMM_PROTO_FIELD(4, capabilities_version), RMM_PROTO_FIELD(5, capabilities),
                      RMM_PROTO_FIELD(6, os), RMM_PROTO_FIELD(7, hostname))
};

// No publisher in the agent; part of the schema and encodable.
struct AgentNoticeEvent {
    std::string message;
    RMM_PROTO_MESSAGE(AgentNoticeEvent, RMM_PROTO_FIELD(1, message))
};

// No publisher in the agent; part of the schema and encodable.
struct RemoteSessionEvent {
    std::string session_id;
    std::int32_t state = 0;
    std::optional<Timestamp> timestamp;
    std::string reason;
    RMM_PROTO_MESSAGE(RemoteSessionEvent, RMM_PROTO_FIELD(1, session_id), RMM_PROTO_FIELD(2, state),
                      RMM_PROTO_FIELD(3, timestamp), RMM_PROTO_FIELD(4, reason))
};

struct TerminalOutputEvent {
    std::string session_id;
    std::string data;
    std::optional<Timestamp> timestamp;
    RMM_PROTO_MESSAGE(TerminalOutputEvent, RMM_PROTO_FIELD(1, session_id), RMM_PROTO_BYTES(2, data),
                      RMM_PROTO_FIELD(3, timestamp))
};

struct TerminalExitEvent {
    std::string session_id;
    std::int32_t exit_code = 0;
    std::optional<Timestamp> timestamp;
    // always "normal"
    std::string reason = "normal";
    RMM_PROTO_MESSAGE(TerminalExitEvent, RMM_PROTO_FIELD(1, session_id),
                      RMM_PROTO_FIELD(2, exit_code), RMM_PROTO_FIELD(3, timestamp),
                      RMM_PROTO_FIELD(4, reason))
};

// No publisher in the agent; part of the schema and encodable.
struct TerminalCastUploadEvent {
    std::string session_id;
    std::string object_key;
    std::uint64_t size_bytes = 0;
    std::uint32_t duration_seconds = 0;
    RMM_PROTO_MESSAGE(TerminalCastUploadEvent, RMM_PROTO_FIELD(1, session_id),
                      RMM_PROTO_FIELD(2, object_key), RMM_PROTO_FIELD(3, size_bytes),
                      RMM_PROTO_FIELD(4, duration_seconds))
};

struct PatchInfo {
    std::string name;
    std::string title;
    std::int32_t severity = 0;
    // always 0
    std::uint64_t size_bytes = 0;
    // always "available"
    std::string status = "available";
    bool reboot_required = false;
    RMM_PROTO_MESSAGE(PatchInfo, RMM_PROTO_FIELD(1, name), RMM_PROTO_FIELD(2, title),
                      RMM_PROTO_FIELD(3, severity), RMM_PROTO_FIELD(4, size_bytes),
                      RMM_PROTO_FIELD(5, status), RMM_PROTO_FIELD(6, reboot_required))
};

struct WindowsAutoUpdatePolicyDetails {
    std::string wu_server;
    std::string wu_status_server;
    std::string target_group;
    std::string deferral_quality;
    std::string deferral_feature;
    std::vector<std::string> sources;
    std::string notes;
    RMM_PROTO_MESSAGE(WindowsAutoUpdatePolicyDetails, RMM_PROTO_FIELD(1, wu_server),
                      RMM_PROTO_FIELD(2, wu_status_server), RMM_PROTO_FIELD(3, target_group),
                      RMM_PROTO_FIELD(4, deferral_quality), RMM_PROTO_FIELD(5, deferral_feature),
                      RMM_PROTO_FIELD(6, sources), RMM_PROTO_FIELD(7, notes))
};

struct WindowsAutoUpdateInfo {
    std::int32_t mode = 0;
    bool managed = false;
    std::string source;
    bool no_auto_update = false;
    std::string schedule;
    std::int32_t au_options = 0;
    std::optional<WindowsAutoUpdatePolicyDetails> policy;
    RMM_PROTO_MESSAGE(WindowsAutoUpdateInfo, RMM_PROTO_FIELD(1, mode), RMM_PROTO_FIELD(2, managed),
                      RMM_PROTO_FIELD(3, source), RMM_PROTO_FIELD(4, no_auto_update),
                      RMM_PROTO_FIELD(5, schedule), RMM_PROTO_FIELD(6, au_options),
                      RMM_PROTO_FIELD(7, policy))
};

struct PatchScanReport {
    std::optional<Timestamp> scanned_at;
    std::vector<PatchInfo> available;
    bool reboot_required = false;
    // always false
    bool auto_update_managed = false;
    // never set
    std::optional<WindowsAutoUpdateInfo> windows_auto_update;
    RMM_PROTO_MESSAGE(PatchScanReport, RMM_PROTO_FIELD(1, scanned_at),
                      RMM_PROTO_FIELD(2, available), RMM_PROTO_FIELD(3, reboot_required),
                      RMM_PROTO_FIELD(4, auto_update_managed),
                      RMM_PROTO_FIELD(5, windows_auto_update))
};

struct PatchInstallResult {
    std::string name;
    bool success = false;
    std::uint32_t exit_code = 0;
    std::string message;
    RMM_PROTO_MESSAGE(PatchInstallResult, RMM_PROTO_FIELD(1, name), RMM_PROTO_FIELD(2, success),
                      RMM_PROTO_FIELD(3, exit_code), RMM_PROTO_FIELD(4, message))
};

struct PatchInstallReport {
    std::optional<Timestamp> finished_at;
    std::vector<PatchInstallResult> results;
    bool reboot_required = false;
    RMM_PROTO_MESSAGE(PatchInstallReport, RMM_PROTO_FIELD(1, finished_at),
                      RMM_PROTO_FIELD(2, results), RMM_PROTO_FIELD(3, reboot_required))
};

namespace patch_report_event {
struct ReportOneOf {
    using Variant = std::variant<PatchScanReport, PatchInstallReport>;
    static constexpr std::array<schema::OneOfMember, 2> kMembers{{
        {10, "scan"},
        {11, "install"},
    }};
};
}  // namespace patch_report_event

struct PatchReportEvent {
    // always 1
    std::int32_t kind = 1;
    // the agent only sends `scan`
    std::optional<patch_report_event::ReportOneOf::Variant> report;
    RMM_PROTO_MESSAGE(PatchReportEvent, RMM_PROTO_FIELD(1, kind),
                      RMM_PROTO_ONEOF(patch_report_event::ReportOneOf, report))
};

struct AppEntry {
    std::string package_id;
    std::string name;
    std::string installed_version;
    std::string available_version;
    RMM_PROTO_MESSAGE(AppEntry, RMM_PROTO_FIELD(1, package_id), RMM_PROTO_FIELD(2, name),
                      RMM_PROTO_FIELD(3, installed_version), RMM_PROTO_FIELD(4, available_version))
};

struct AppScanReport {
    std::optional<Timestamp> scanned_at;
    std::vector<AppEntry> apps;
    bool complete = false;
    RMM_PROTO_MESSAGE(AppScanReport, RMM_PROTO_FIELD(1, scanned_at), RMM_PROTO_FIELD(2, apps),
                      RMM_PROTO_FIELD(3, complete))
};

struct AppUpdateResult {
    std::string package_id;
    bool success = false;
    bool reboot_required = false;
    std::string message;
    RMM_PROTO_MESSAGE(AppUpdateResult, RMM_PROTO_FIELD(1, package_id), RMM_PROTO_FIELD(2, success),
                      RMM_PROTO_FIELD(3, reboot_required), RMM_PROTO_FIELD(4, message))
};

namespace app_report_event {
struct PayloadOneOf {
    using Variant = std::variant<AppScanReport, AppUpdateResult>;
    static constexpr std::array<schema::OneOfMember, 2> kMembers{{
        {10, "scan"},
        {11, "update"},
    }};
};
}  // namespace app_report_event

// No publisher in the agent; part of the schema and encodable.
struct AppReportEvent {
    std::optional<app_report_event::PayloadOneOf::Variant> payload;
    RMM_PROTO_MESSAGE(AppReportEvent, RMM_PROTO_ONEOF(app_report_event::PayloadOneOf, payload))
};

struct BackupStatusEvent {
    std::string job_id;
    std::int32_t status = 0;
    std::optional<Timestamp> timestamp;
    RMM_PROTO_MESSAGE(BackupStatusEvent, RMM_PROTO_FIELD(1, job_id), RMM_PROTO_FIELD(2, status),
                      RMM_PROTO_FIELD(3, timestamp))
};

// No publisher in the agent; part of the schema and encodable.
struct BackupJobProgressEvent {
    std::string job_id;
    std::optional<Timestamp> timestamp;
    std::uint64_t bytes_done = 0;
    std::uint64_t bytes_total = 0;
    std::uint32_t files_done = 0;
    std::uint32_t files_total = 0;
    std::uint32_t percent = 0;
    std::string current_path;
    RMM_PROTO_MESSAGE(BackupJobProgressEvent, RMM_PROTO_FIELD(1, job_id),
                      RMM_PROTO_FIELD(2, timestamp), RMM_PROTO_FIELD(3, bytes_done),
                      RMM_PROTO_FIELD(4, bytes_total), RMM_PROTO_FIELD(5, files_done),
                      RMM_PROTO_FIELD(6, files_total), RMM_PROTO_FIELD(7, percent),
                      RMM_PROTO_FIELD(8, current_path))
};

struct BackupCompleteEvent {
    std::string job_id;
    std::optional<Timestamp> timestamp;
    std::uint64_t bytes = 0;
    std::uint32_t files = 0;
    std::string snapshot_id;
    std::uint32_t files_changed = 0;
    RMM_PROTO_MESSAGE(BackupCompleteEvent, RMM_PROTO_FIELD(1, job_id),
                      RMM_PROTO_FIELD(2, timestamp), RMM_PROTO_FIELD(3, bytes),
                      RMM_PROTO_FIELD(4, files), RMM_PROTO_FIELD(5, snapshot_id),
                      RMM_PROTO_FIELD(6, files_changed))
};

// No publisher in the agent; part of the schema and encodable.
struct BackupJobCompleteEvent {
    std::string job_id;
    std::optional<Timestamp> timestamp;
    std::string snapshot_id;
    RMM_PROTO_MESSAGE(BackupJobCompleteEvent, RMM_PROTO_FIELD(1, job_id),
                      RMM_PROTO_FIELD(2, timestamp), RMM_PROTO_FIELD(3, snapshot_id))
};

struct BackupJobFailedEvent {
    std::string job_id;
    std::optional<Timestamp> timestamp;
    std::string error_code;
    std::string error_message;
    // always true
    bool retryable = true;
    RMM_PROTO_MESSAGE(BackupJobFailedEvent, RMM_PROTO_FIELD(1, job_id),
                      RMM_PROTO_FIELD(2, timestamp), RMM_PROTO_FIELD(3, error_code),
                      RMM_PROTO_FIELD(4, error_message), RMM_PROTO_FIELD(5, retryable))
};

// No publisher in the agent; part of the schema and encodable.
struct BackupAnomalyEvent {
    std::string job_id;
    std::optional<Timestamp> timestamp;
    std::string kind;
    std::string details_json;
    RMM_PROTO_MESSAGE(BackupAnomalyEvent, RMM_PROTO_FIELD(1, job_id), RMM_PROTO_FIELD(2, timestamp),
                      RMM_PROTO_FIELD(3, kind), RMM_PROTO_FIELD(4, details_json))
};

struct BackupFileEntry {
    std::string path;
    std::uint64_t size_bytes = 0;
    // The listed node's modification time and type, as restic prints them.
    std::string mtime;
    std::string node_type;
    // always 0
    std::uint32_t mode = 0;
    // always empty
    std::string link_target;
    RMM_PROTO_MESSAGE(BackupFileEntry, RMM_PROTO_FIELD(1, path), RMM_PROTO_FIELD(2, size_bytes),
                      RMM_PROTO_FIELD(3, mtime), RMM_PROTO_FIELD(4, node_type),
                      RMM_PROTO_FIELD(5, mode), RMM_PROTO_FIELD(6, link_target))
};

struct BackupFileListResultEvent {
    std::string correlation_id;
    std::string source_job_id;
    bool success = false;
    std::string error_code;
    std::string error_message;
    std::vector<BackupFileEntry> entries;
    RMM_PROTO_MESSAGE(BackupFileListResultEvent, RMM_PROTO_FIELD(1, correlation_id),
                      RMM_PROTO_FIELD(2, source_job_id), RMM_PROTO_FIELD(3, success),
                      RMM_PROTO_FIELD(4, error_code), RMM_PROTO_FIELD(5, error_message),
                      RMM_PROTO_FIELD(6, entries))
};

struct BackupVerifyResultEvent {
    std::string job_id;
    std::string verify_id;
    bool success = false;
    std::string result;
    // always 0
    std::uint32_t checked_snapshots = 0;
    std::uint32_t error_count = 0;
    // always 0
    std::uint64_t checked_bytes = 0;
    std::uint32_t duration_seconds = 0;
    std::string error_message;
    RMM_PROTO_MESSAGE(BackupVerifyResultEvent, RMM_PROTO_FIELD(1, job_id),
                      RMM_PROTO_FIELD(2, verify_id), RMM_PROTO_FIELD(3, success),
                      RMM_PROTO_FIELD(4, result), RMM_PROTO_FIELD(5, checked_snapshots),
                      RMM_PROTO_FIELD(6, error_count), RMM_PROTO_FIELD(7, checked_bytes),
                      RMM_PROTO_FIELD(8, duration_seconds), RMM_PROTO_FIELD(9, error_message))
};

// No publisher in the agent; part of the schema and encodable.
struct ScriptProgressEvent {
    std::string execution_id;
    std::int32_t state = 0;
    std::optional<Timestamp> timestamp;
    std::string stdout_chunk;
    std::string stderr_chunk;
    std::int32_t exit_code = 0;
    std::uint32_t sequence = 0;
    std::string error_message;
    RMM_PROTO_MESSAGE(ScriptProgressEvent, RMM_PROTO_FIELD(1, execution_id),
                      RMM_PROTO_FIELD(2, state), RMM_PROTO_FIELD(3, timestamp),
                      RMM_PROTO_FIELD(4, stdout_chunk), RMM_PROTO_FIELD(5, stderr_chunk),
                      RMM_PROTO_FIELD(6, exit_code), RMM_PROTO_FIELD(7, sequence),
                      RMM_PROTO_FIELD(8, error_message))
};

struct JournalLineEvent {
    std::string follow_id;
    std::optional<Timestamp> timestamp;
    std::string unit;
    std::string priority;
    std::string message;
    RMM_PROTO_MESSAGE(JournalLineEvent, RMM_PROTO_FIELD(1, follow_id),
                      RMM_PROTO_FIELD(2, timestamp), RMM_PROTO_FIELD(3, unit),
                      RMM_PROTO_FIELD(4, priority), RMM_PROTO_FIELD(5, message))
};

struct RansomwareSignalEvent {
    std::optional<Timestamp> timestamp;
    std::string signal_kind;
    std::string severity;
    std::vector<std::string> paths;
    double entropy = 0.0;
    std::uint32_t event_count = 0;
    std::string details_json;
    RMM_PROTO_MESSAGE(RansomwareSignalEvent, RMM_PROTO_FIELD(1, timestamp),
                      RMM_PROTO_FIELD(2, signal_kind), RMM_PROTO_FIELD(3, severity),
                      RMM_PROTO_FIELD(4, paths), RMM_PROTO_FIELD(5, entropy),
                      RMM_PROTO_FIELD(6, event_count), RMM_PROTO_FIELD(7, details_json))
};

struct FimEvent {
    std::optional<Timestamp> timestamp;
    std::string path;
    std::string change;
    std::string old_sha256;
    std::string new_sha256;
    std::uint64_t size_bytes = 0;
    RMM_PROTO_MESSAGE(FimEvent, RMM_PROTO_FIELD(1, timestamp), RMM_PROTO_FIELD(2, path),
                      RMM_PROTO_FIELD(3, change), RMM_PROTO_FIELD(4, old_sha256),
                      RMM_PROTO_FIELD(5, new_sha256), RMM_PROTO_FIELD(6, size_bytes))
};

struct AgentFirewallRevertedEvent {
    std::string session_id;
    std::string status;
    // present when the revert notice carries a message
    std::optional<std::string> message;
    RMM_PROTO_MESSAGE(AgentFirewallRevertedEvent, RMM_PROTO_FIELD(1, session_id),
                      RMM_PROTO_FIELD(2, status), RMM_PROTO_FIELD(3, message))
};

// No publisher in the agent; part of the schema and encodable.
struct RecoveryIsoBuildProgress {
    std::string job_id;
    std::string stage;
    std::int32_t percent = 0;
    RMM_PROTO_MESSAGE(RecoveryIsoBuildProgress, RMM_PROTO_FIELD(1, job_id),
                      RMM_PROTO_FIELD(2, stage), RMM_PROTO_FIELD(3, percent))
};

// No publisher in the agent; part of the schema and encodable.
struct RecoveryIsoBuildComplete {
    std::string job_id;
    std::string object_key;
    std::uint64_t size_bytes = 0;
    std::string sha256;
    std::string error_message;
    RMM_PROTO_MESSAGE(RecoveryIsoBuildComplete, RMM_PROTO_FIELD(1, job_id),
                      RMM_PROTO_FIELD(2, object_key), RMM_PROTO_FIELD(3, size_bytes),
                      RMM_PROTO_FIELD(4, sha256), RMM_PROTO_FIELD(5, error_message))
};

struct ComplianceFinding {
    std::string test_id;
    std::string message;
    std::string severity;
    std::string category;
    std::string remediation;
    // always "{}"
    std::string extra_json = "{}";
    RMM_PROTO_MESSAGE(ComplianceFinding, RMM_PROTO_FIELD(1, test_id), RMM_PROTO_FIELD(2, message),
                      RMM_PROTO_FIELD(3, severity), RMM_PROTO_FIELD(4, category),
                      RMM_PROTO_FIELD(5, remediation), RMM_PROTO_FIELD(6, extra_json))
};

struct ComplianceReportEvent {
    std::string scan_id;
    std::optional<Timestamp> timestamp;
    std::string scanner;
    std::string benchmark;
    // always empty
    std::string profile;
    std::string status;
    double score = 0.0;
    std::uint32_t finding_count = 0;
    // fields 9 to 12 are always 0
    std::uint32_t pass_count = 0;
    std::uint32_t fail_count = 0;
    std::uint32_t error_count = 0;
    std::uint32_t not_applicable_count = 0;
    std::uint32_t warning_count = 0;
    std::uint32_t suggestion_count = 0;
    std::uint32_t duration_seconds = 0;
    std::string error_message;
    std::vector<ComplianceFinding> findings;
    RMM_PROTO_MESSAGE(ComplianceReportEvent, RMM_PROTO_FIELD(1, scan_id),
                      RMM_PROTO_FIELD(2, timestamp), RMM_PROTO_FIELD(3, scanner),
                      RMM_PROTO_FIELD(4, benchmark), RMM_PROTO_FIELD(5, profile),
                      RMM_PROTO_FIELD(6, status), RMM_PROTO_FIELD(7, score),
                      RMM_PROTO_FIELD(8, finding_count), RMM_PROTO_FIELD(9, pass_count),
                      RMM_PROTO_FIELD(10, fail_count), RMM_PROTO_FIELD(11, error_count),
                      RMM_PROTO_FIELD(12, not_applicable_count), RMM_PROTO_FIELD(13, warning_count),
                      RMM_PROTO_FIELD(14, suggestion_count), RMM_PROTO_FIELD(15, duration_seconds),
                      RMM_PROTO_FIELD(16, error_message), RMM_PROTO_FIELD(17, findings))
};

struct ComplianceProgressEvent {
    std::string scan_id;
    std::uint32_t percent = 0;
    std::string stage;
    RMM_PROTO_MESSAGE(ComplianceProgressEvent, RMM_PROTO_FIELD(1, scan_id),
                      RMM_PROTO_FIELD(2, percent), RMM_PROTO_FIELD(3, stage))
};

}  // namespace rmm_protocol
