// The command messages carried by the one-of `command` of CommandEnvelope, and
// FirewallRule. Plain records; each lists its fields once for the generic codec.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rmm_protocol/schema.hpp"

namespace rmm_protocol {

struct UpdateCommand {
    std::string installer_url;
    std::string version;
    std::string sha256;
    bool force = false;
    std::string variant;
    std::string update_id;
    RMM_PROTO_MESSAGE(UpdateCommand, RMM_PROTO_FIELD(1, installer_url), RMM_PROTO_FIELD(2, version),
                      RMM_PROTO_FIELD(3, sha256), RMM_PROTO_FIELD(4, force),
                      RMM_PROTO_FIELD(5, variant), RMM_PROTO_FIELD(6, update_id))
};

struct RestartCommand {
    std::string reason;
    std::uint32_t grace_period_s = 0;
    RMM_PROTO_MESSAGE(RestartCommand, RMM_PROTO_FIELD(1, reason),
                      RMM_PROTO_FIELD(2, grace_period_s))
};

struct UninstallCommand {
    std::string reason;
    bool wipe_data = false;
    RMM_PROTO_MESSAGE(UninstallCommand, RMM_PROTO_FIELD(1, reason), RMM_PROTO_FIELD(2, wipe_data))
};

struct ConfigPushCommand {
    std::string config_json;
    std::string config_version;
    RMM_PROTO_MESSAGE(ConfigPushCommand, RMM_PROTO_FIELD(1, config_json),
                      RMM_PROTO_FIELD(2, config_version))
};

struct SetLogLevelCommand {
    std::string level;
    std::uint32_t ttl_seconds = 0;
    RMM_PROTO_MESSAGE(SetLogLevelCommand, RMM_PROTO_FIELD(1, level),
                      RMM_PROTO_FIELD(2, ttl_seconds))
};

// Decoded (and re-encoded for the signature check) but not carried out.
struct ForceUpdateCommand {
    std::string run_id;
    std::string target_version;
    RMM_PROTO_MESSAGE(ForceUpdateCommand, RMM_PROTO_FIELD(1, run_id),
                      RMM_PROTO_FIELD(2, target_version))
};

struct HostRebootCommand {
    std::uint32_t grace_period_s = 0;
    std::string reason;
    RMM_PROTO_MESSAGE(HostRebootCommand, RMM_PROTO_FIELD(1, grace_period_s),
                      RMM_PROTO_FIELD(2, reason))
};

// Decoded (and re-encoded for the signature check) but not carried out.
struct SessionAvailableCommand {
    std::string session_id;
    std::int32_t type = 0;
    std::string operator_id;
    std::string operator_name;
    std::string consent_mode;
    std::string access_mode;
    bool recording_enabled = false;
    std::string control_plane_url;
    std::string join_token_hint;
    bool allow_clipboard = false;
    bool allow_file_transfer = false;
    bool allow_unattended = false;
    RMM_PROTO_MESSAGE(SessionAvailableCommand, RMM_PROTO_FIELD(1, session_id),
                      RMM_PROTO_FIELD(2, type), RMM_PROTO_FIELD(3, operator_id),
                      RMM_PROTO_FIELD(4, operator_name), RMM_PROTO_FIELD(5, consent_mode),
                      RMM_PROTO_FIELD(6, access_mode), RMM_PROTO_FIELD(7, recording_enabled),
                      RMM_PROTO_FIELD(8, control_plane_url), RMM_PROTO_FIELD(9, join_token_hint),
                      RMM_PROTO_FIELD(10, allow_clipboard),
                      RMM_PROTO_FIELD(11, allow_file_transfer),
                      RMM_PROTO_FIELD(12, allow_unattended))
};

// Decoded (and re-encoded for the signature check) but not carried out.
struct SessionTerminateCommand {
    std::string session_id;
    std::string reason;
    RMM_PROTO_MESSAGE(SessionTerminateCommand, RMM_PROTO_FIELD(1, session_id),
                      RMM_PROTO_FIELD(2, reason))
};

struct OpenTerminalCommand {
    std::string session_id;
    std::string shell_type;
    std::uint32_t cols = 0;
    std::uint32_t rows = 0;
    std::string operator_id;
    bool record_session = false;
    std::string working_directory;
    // written in ascending key-byte order in canonical bytes
    StringMap env;
    std::string consent_mode;
    RMM_PROTO_MESSAGE(OpenTerminalCommand, RMM_PROTO_FIELD(1, session_id),
                      RMM_PROTO_FIELD(2, shell_type), RMM_PROTO_FIELD(3, cols),
                      RMM_PROTO_FIELD(4, rows), RMM_PROTO_FIELD(5, operator_id),
                      RMM_PROTO_FIELD(6, record_session), RMM_PROTO_FIELD(7, working_directory),
                      RMM_PROTO_FIELD(8, env), RMM_PROTO_FIELD(9, consent_mode))
};

struct TerminalInputCommand {
    std::string session_id;
    std::string data;
    RMM_PROTO_MESSAGE(TerminalInputCommand, RMM_PROTO_FIELD(1, session_id),
                      RMM_PROTO_BYTES(2, data))
};

struct TerminalResizeCommand {
    std::string session_id;
    std::uint32_t cols = 0;
    std::uint32_t rows = 0;
    RMM_PROTO_MESSAGE(TerminalResizeCommand, RMM_PROTO_FIELD(1, session_id),
                      RMM_PROTO_FIELD(2, cols), RMM_PROTO_FIELD(3, rows))
};

struct TerminalCloseCommand {
    std::string session_id;
    std::string reason;
    RMM_PROTO_MESSAGE(TerminalCloseCommand, RMM_PROTO_FIELD(1, session_id),
                      RMM_PROTO_FIELD(2, reason))
};

struct CollectDiagnosticCommand {
    std::string bundle_id;
    std::string bundle_spec_json;
    std::string upload_url;
    std::uint32_t max_size_mb = 0;
    RMM_PROTO_MESSAGE(CollectDiagnosticCommand, RMM_PROTO_FIELD(1, bundle_id),
                      RMM_PROTO_FIELD(2, bundle_spec_json), RMM_PROTO_FIELD(3, upload_url),
                      RMM_PROTO_FIELD(4, max_size_mb))
};

struct BackupStartCommand {
    std::string job_id;
    std::string plan_id;
    std::string trigger;
    std::string config_json;
    RMM_PROTO_MESSAGE(BackupStartCommand, RMM_PROTO_FIELD(1, job_id), RMM_PROTO_FIELD(2, plan_id),
                      RMM_PROTO_FIELD(3, trigger), RMM_PROTO_FIELD(4, config_json))
};

struct BackupCancelCommand {
    std::string job_id;
    std::string reason;
    RMM_PROTO_MESSAGE(BackupCancelCommand, RMM_PROTO_FIELD(1, job_id), RMM_PROTO_FIELD(2, reason))
};

struct BackupConfigPushCommand {
    std::string config_json;
    std::string config_version;
    RMM_PROTO_MESSAGE(BackupConfigPushCommand, RMM_PROTO_FIELD(1, config_json),
                      RMM_PROTO_FIELD(2, config_version))
};

struct BackupRestoreCommand {
    std::string restore_id;
    std::string source_job_id;
    std::string target_path;
    std::string config_json;
    RMM_PROTO_MESSAGE(BackupRestoreCommand, RMM_PROTO_FIELD(1, restore_id),
                      RMM_PROTO_FIELD(2, source_job_id), RMM_PROTO_FIELD(3, target_path),
                      RMM_PROTO_FIELD(4, config_json))
};

struct BackupVerifyCommand {
    std::string verify_id;
    std::string job_id;
    std::string config_json;
    RMM_PROTO_MESSAGE(BackupVerifyCommand, RMM_PROTO_FIELD(1, verify_id),
                      RMM_PROTO_FIELD(2, job_id), RMM_PROTO_FIELD(3, config_json))
};

struct BackupTestStorageCommand {
    std::string test_id;
    std::string storage_provider;
    std::string config_json;
    RMM_PROTO_MESSAGE(BackupTestStorageCommand, RMM_PROTO_FIELD(1, test_id),
                      RMM_PROTO_FIELD(2, storage_provider), RMM_PROTO_FIELD(3, config_json))
};

struct BackupRestoreDeniedCommand {
    std::string restore_id;
    std::string reason;
    RMM_PROTO_MESSAGE(BackupRestoreDeniedCommand, RMM_PROTO_FIELD(1, restore_id),
                      RMM_PROTO_FIELD(2, reason))
};

struct BackupListFilesCommand {
    // a field of the command, separate from the envelope's correlation id
    std::string correlation_id;
    std::string source_job_id;
    std::string storage_credentials_json;
    std::string encryption_key_b64;
    bool encrypted = false;
    RMM_PROTO_MESSAGE(BackupListFilesCommand, RMM_PROTO_FIELD(1, correlation_id),
                      RMM_PROTO_FIELD(2, source_job_id),
                      RMM_PROTO_FIELD(3, storage_credentials_json),
                      RMM_PROTO_FIELD(4, encryption_key_b64), RMM_PROTO_FIELD(5, encrypted))
};

struct PatchScanCommand {
    RMM_PROTO_MESSAGE(PatchScanCommand)
};

struct PatchInstallCommand {
    std::vector<std::string> kbs;
    bool reboot_if_required = false;
    std::uint32_t max_runtime_min = 0;
    RMM_PROTO_MESSAGE(PatchInstallCommand, RMM_PROTO_FIELD(1, kbs),
                      RMM_PROTO_FIELD(2, reboot_if_required), RMM_PROTO_FIELD(3, max_runtime_min))
};

struct PatchApproveCommand {
    std::vector<std::string> kbs;
    RMM_PROTO_MESSAGE(PatchApproveCommand, RMM_PROTO_FIELD(1, kbs))
};

struct PatchCancelCommand {
    std::string reason;
    RMM_PROTO_MESSAGE(PatchCancelCommand, RMM_PROTO_FIELD(1, reason))
};

// Decoded (and re-encoded for the signature check) but not carried out.
struct PatchUninstallCommand {
    std::vector<std::string> kbs;
    bool reboot_if_required = false;
    std::uint32_t max_runtime_min = 0;
    RMM_PROTO_MESSAGE(PatchUninstallCommand, RMM_PROTO_FIELD(1, kbs),
                      RMM_PROTO_FIELD(2, reboot_if_required), RMM_PROTO_FIELD(3, max_runtime_min))
};

// Decoded (and re-encoded for the signature check) but not carried out.
struct PatchSetAutoUpdateCommand {
    bool enabled = false;
    std::string reason;
    RMM_PROTO_MESSAGE(PatchSetAutoUpdateCommand, RMM_PROTO_FIELD(1, enabled),
                      RMM_PROTO_FIELD(2, reason))
};

// Decoded (and re-encoded for the signature check) but not carried out.
struct SetAutoUpdateManagedCommand {
    std::int32_t intent = 0;
    std::int32_t au_options = 0;
    bool no_auto_update = false;
    RMM_PROTO_MESSAGE(SetAutoUpdateManagedCommand, RMM_PROTO_FIELD(1, intent),
                      RMM_PROTO_FIELD(2, au_options), RMM_PROTO_FIELD(3, no_auto_update))
};

// Decoded (and re-encoded for the signature check) but not carried out.
struct AppScanCommand {
    RMM_PROTO_MESSAGE(AppScanCommand)
};

// Decoded (and re-encoded for the signature check) but not carried out.
struct AppUpdateCommand {
    std::string package_id;
    std::string pinned_version;
    RMM_PROTO_MESSAGE(AppUpdateCommand, RMM_PROTO_FIELD(1, package_id),
                      RMM_PROTO_FIELD(2, pinned_version))
};

// Decoded (and re-encoded for the signature check) but not carried out.
struct RecordingNotifyCommand {
    std::string session_id;
    bool active = false;
    std::string trigger;
    std::string technician_name;
    RMM_PROTO_MESSAGE(RecordingNotifyCommand, RMM_PROTO_FIELD(1, session_id),
                      RMM_PROTO_FIELD(2, active), RMM_PROTO_FIELD(3, trigger),
                      RMM_PROTO_FIELD(4, technician_name))
};

struct PollScriptsCommand {
    RMM_PROTO_MESSAGE(PollScriptsCommand)
};

struct ServiceStartCommand {
    std::string unit_name;
    RMM_PROTO_MESSAGE(ServiceStartCommand, RMM_PROTO_FIELD(1, unit_name))
};

struct ServiceStopCommand {
    std::string unit_name;
    RMM_PROTO_MESSAGE(ServiceStopCommand, RMM_PROTO_FIELD(1, unit_name))
};

struct ServiceRestartCommand {
    std::string unit_name;
    RMM_PROTO_MESSAGE(ServiceRestartCommand, RMM_PROTO_FIELD(1, unit_name))
};

struct JournalTailStartCommand {
    std::string follow_id;
    std::string unit_name;
    std::uint32_t max_lines = 0;
    std::uint32_t priority_max = 0;
    std::int32_t source_kind = 0;
    std::string source_ref;
    RMM_PROTO_MESSAGE(JournalTailStartCommand, RMM_PROTO_FIELD(1, follow_id),
                      RMM_PROTO_FIELD(2, unit_name), RMM_PROTO_FIELD(3, max_lines),
                      RMM_PROTO_FIELD(4, priority_max), RMM_PROTO_FIELD(5, source_kind),
                      RMM_PROTO_FIELD(6, source_ref))
};

struct JournalTailStopCommand {
    std::string follow_id;
    RMM_PROTO_MESSAGE(JournalTailStopCommand, RMM_PROTO_FIELD(1, follow_id))
};

struct CmdFirewallCollect {
    RMM_PROTO_MESSAGE(CmdFirewallCollect)
};

// One firewall rule: carried by CmdFirewallApply and by the firewall snapshot of the
// extended heartbeat.
struct FirewallRule {
    std::string id;
    std::string chain;
    std::string action;
    std::optional<std::string> protocol;
    std::optional<std::string> source;
    std::optional<std::string> destination;
    std::optional<std::string> port;
    std::optional<std::string> interface_in;
    std::optional<std::string> interface_out;
    std::vector<std::string> conn_state;
    std::optional<std::string> comment;
    std::string raw;
    RMM_PROTO_MESSAGE(FirewallRule, RMM_PROTO_FIELD(1, id), RMM_PROTO_FIELD(2, chain),
                      RMM_PROTO_FIELD(3, action), RMM_PROTO_FIELD(4, protocol),
                      RMM_PROTO_FIELD(5, source), RMM_PROTO_FIELD(6, destination),
                      RMM_PROTO_FIELD(7, port), RMM_PROTO_FIELD(8, interface_in),
                      RMM_PROTO_FIELD(9, interface_out), RMM_PROTO_FIELD(10, conn_state),
                      RMM_PROTO_FIELD(11, comment), RMM_PROTO_FIELD(12, raw))
};

struct CmdFirewallApply {
    std::string session_id;
    std::string operation;
    std::optional<FirewallRule> rule;
    std::optional<std::string> rule_id;
    std::uint32_t auto_revert_seconds = 0;
    RMM_PROTO_MESSAGE(CmdFirewallApply, RMM_PROTO_FIELD(1, session_id),
                      RMM_PROTO_FIELD(2, operation), RMM_PROTO_FIELD(3, rule),
                      RMM_PROTO_FIELD(4, rule_id), RMM_PROTO_FIELD(5, auto_revert_seconds))
};

struct CmdFirewallConfirm {
    std::string session_id;
    RMM_PROTO_MESSAGE(CmdFirewallConfirm, RMM_PROTO_FIELD(1, session_id))
};

struct CmdFirewallRevert {
    std::string session_id;
    RMM_PROTO_MESSAGE(CmdFirewallRevert, RMM_PROTO_FIELD(1, session_id))
};

// Decoded (and re-encoded for the signature check) but not carried out.
struct BuildRecoveryIsoTenantCommand {
    std::string tenant_id;
    std::string job_id;
    std::int32_t base_version = 0;
    std::string config_json;
    std::string logo_png;
    std::string splash_png;
    std::string theme_json;
    std::string upload_presigned_url;
    RMM_PROTO_MESSAGE(BuildRecoveryIsoTenantCommand, RMM_PROTO_FIELD(1, tenant_id),
                      RMM_PROTO_FIELD(2, job_id), RMM_PROTO_FIELD(3, base_version),
                      RMM_PROTO_FIELD(4, config_json), RMM_PROTO_BYTES(5, logo_png),
                      RMM_PROTO_BYTES(6, splash_png), RMM_PROTO_FIELD(7, theme_json),
                      RMM_PROTO_FIELD(8, upload_presigned_url))
};

// Decoded (and re-encoded for the signature check) but not carried out.
struct BuildRecoveryIsoBaseCommand {
    std::int32_t target_version = 0;
    std::string adk_download_url;
    std::string driver_pack_url;
    std::string restore_exe_url;
    std::string driver_pack_manifest_json;
    RMM_PROTO_MESSAGE(BuildRecoveryIsoBaseCommand, RMM_PROTO_FIELD(1, target_version),
                      RMM_PROTO_FIELD(2, adk_download_url), RMM_PROTO_FIELD(3, driver_pack_url),
                      RMM_PROTO_FIELD(4, restore_exe_url),
                      RMM_PROTO_FIELD(5, driver_pack_manifest_json))
};

// Decoded (and re-encoded for the signature check) but not carried out.
struct CmdRegistryOp {
    std::string op;
    std::string args_json;
    std::uint32_t view = 0;
    RMM_PROTO_MESSAGE(CmdRegistryOp, RMM_PROTO_FIELD(1, op), RMM_PROTO_FIELD(2, args_json),
                      RMM_PROTO_FIELD(3, view))
};

struct CmdServiceOp {
    std::string op;
    std::string args_json;
    RMM_PROTO_MESSAGE(CmdServiceOp, RMM_PROTO_FIELD(1, op), RMM_PROTO_FIELD(2, args_json))
};

struct CmdProcessOp {
    std::string op;
    std::string args_json;
    RMM_PROTO_MESSAGE(CmdProcessOp, RMM_PROTO_FIELD(1, op), RMM_PROTO_FIELD(2, args_json))
};

struct CmdFileOp {
    std::string op;
    std::string args_json;
    RMM_PROTO_MESSAGE(CmdFileOp, RMM_PROTO_FIELD(1, op), RMM_PROTO_FIELD(2, args_json))
};

// Decoded (and re-encoded for the signature check) but not carried out.
struct CmdAdOp {
    std::string op;
    std::string args_json;
    RMM_PROTO_MESSAGE(CmdAdOp, RMM_PROTO_FIELD(1, op), RMM_PROTO_FIELD(2, args_json))
};

struct CmdLocalUsersOp {
    std::string op;
    std::string args_json;
    RMM_PROTO_MESSAGE(CmdLocalUsersOp, RMM_PROTO_FIELD(1, op), RMM_PROTO_FIELD(2, args_json))
};

struct CmdComplianceScan {
    std::string scan_id;
    std::string scanner;
    std::string benchmark;
    std::string args_json;
    RMM_PROTO_MESSAGE(CmdComplianceScan, RMM_PROTO_FIELD(1, scan_id), RMM_PROTO_FIELD(2, scanner),
                      RMM_PROTO_FIELD(3, benchmark), RMM_PROTO_FIELD(4, args_json))
};

}  // namespace rmm_protocol
