// CommandEnvelope: one operator command as received on the NATS link, and its decoder.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <tl/expected.hpp>

#include "rmm_protocol/commands.hpp"
#include "rmm_protocol/schema.hpp"
#include "rmm_protocol/timestamp.hpp"
#include "rmm_protocol/wire.hpp"

namespace rmm_protocol {

namespace command_envelope {

// The one-of `command`: its alternatives in tag order, with the member names by which the
// command intake labels a command kind.
struct CommandOneOf {
    using Variant = std::variant<
        UpdateCommand, RestartCommand, UninstallCommand, ConfigPushCommand, SetLogLevelCommand,
        ForceUpdateCommand, HostRebootCommand, SessionAvailableCommand, SessionTerminateCommand,
        OpenTerminalCommand, TerminalInputCommand, TerminalResizeCommand, TerminalCloseCommand,
        CollectDiagnosticCommand, BackupStartCommand, BackupCancelCommand, BackupConfigPushCommand,
        BackupRestoreCommand, BackupVerifyCommand, BackupTestStorageCommand,
        BackupRestoreDeniedCommand, BackupListFilesCommand, PatchScanCommand, PatchInstallCommand,
        PatchApproveCommand, PatchCancelCommand, PatchUninstallCommand, PatchSetAutoUpdateCommand,
        SetAutoUpdateManagedCommand, AppScanCommand, AppUpdateCommand, RecordingNotifyCommand,
        PollScriptsCommand, ServiceStartCommand, ServiceStopCommand, ServiceRestartCommand,
        JournalTailStartCommand, JournalTailStopCommand, CmdFirewallCollect, CmdFirewallApply,
        CmdFirewallConfirm, CmdFirewallRevert, BuildRecoveryIsoTenantCommand,
        BuildRecoveryIsoBaseCommand, CmdRegistryOp, CmdServiceOp, CmdProcessOp, CmdFileOp, CmdAdOp,
        CmdLocalUsersOp, CmdComplianceScan>;

    static constexpr std::array<schema::OneOfMember, 51> kMembers{{
        {100, "cmd_update"},
        {101, "cmd_restart"},
        {102, "cmd_uninstall"},
        {103, "cmd_config_push"},
        {104, "cmd_set_log_level"},
        {105, "cmd_force_update"},
        {106, "cmd_host_reboot"},
        {200, "cmd_session_available"},
        {201, "cmd_session_terminate"},
        {300, "cmd_open_terminal"},
        {301, "cmd_terminal_input"},
        {302, "cmd_terminal_resize"},
        {303, "cmd_terminal_close"},
        {400, "cmd_collect_diagnostic"},
        {500, "cmd_backup_start"},
        {501, "cmd_backup_cancel"},
        {502, "cmd_backup_config_push"},
        {503, "cmd_backup_restore"},
        {504, "cmd_backup_verify"},
        {505, "cmd_backup_test_storage"},
        {506, "cmd_backup_restore_denied"},
        {507, "cmd_backup_list_files"},
        {600, "cmd_patch_scan"},
        {601, "cmd_patch_install"},
        {602, "cmd_patch_approve"},
        {603, "cmd_patch_cancel"},
        {604, "cmd_patch_uninstall"},
        {605, "cmd_patch_set_auto_update"},
        {606, "cmd_set_auto_update_managed"},
        {607, "cmd_app_scan"},
        {608, "cmd_app_update"},
        {700, "cmd_recording_notify"},
        {800, "cmd_poll_scripts"},
        {900, "cmd_service_start"},
        {901, "cmd_service_stop"},
        {902, "cmd_service_restart"},
        {904, "cmd_journal_tail_start"},
        {905, "cmd_journal_tail_stop"},
        {1000, "cmd_firewall_collect"},
        {1001, "cmd_firewall_apply"},
        {1002, "cmd_firewall_confirm"},
        {1003, "cmd_firewall_revert"},
        {1100, "cmd_build_recovery_iso_tenant"},
        {1101, "cmd_build_recovery_iso_base"},
        {1200, "cmd_registry_op"},
        {1300, "cmd_service_op"},
        {1400, "cmd_process_op"},
        {1500, "cmd_file_op"},
        {1600, "cmd_ad_op"},
        {1700, "cmd_localusers_op"},
        {1800, "cmd_compliance_scan"},
    }};
};

using Command = CommandOneOf::Variant;

static_assert(schema::oneof_tags_ascending<CommandOneOf>());

namespace detail {
template <class T, class V>
struct VariantIndex;
template <class T, class... Ts>
struct VariantIndex<T, std::variant<Ts...>> {
    static constexpr bool kFound = (std::is_same_v<T, Ts> || ...);
    static constexpr std::size_t value = [] {
        std::size_t i = 0;
        const bool hits[] = {std::is_same_v<T, Ts>...};
        for (bool hit : hits) {
            if (hit) return i;
            ++i;
        }
        return i;
    }();
};
}  // namespace detail

// True for the command types of the one-of.
template <class Cmd>
inline constexpr bool kIsCommand = detail::VariantIndex<Cmd, Command>::kFound;

// The one-of tag of a command type, known while compiling.
template <class Cmd>
constexpr std::uint32_t tag_of() {
    static_assert(kIsCommand<Cmd>, "not a command of the envelope's one-of");
    return CommandOneOf::kMembers[detail::VariantIndex<Cmd, Command>::value].tag;
}

// The one-of tag (100 to 1800) of the command held.
std::uint32_t tag(const Command& command) noexcept;
// "cmd_update", "cmd_poll_scripts", ...; "cmd_empty" for an envelope without a command.
std::string_view label(const Command& command) noexcept;
std::string_view label(const std::optional<Command>& command) noexcept;

}  // namespace command_envelope

struct CommandEnvelope {
    std::string id;
    std::string correlation_id;
    std::uint32_t schema_version = 0;
    std::optional<Timestamp> issued_at;
    std::optional<Timestamp> expires_at;
    std::string issued_by;
    std::string tenant_id;
    std::string agent_id;
    std::string trace_id;
    // Ed25519 signature over the canonical bytes (command_signature.hpp).
    std::string signature;
    std::string signing_key_id;
    std::optional<command_envelope::Command> command;

    RMM_PROTO_MESSAGE(CommandEnvelope, RMM_PROTO_FIELD(1, id), RMM_PROTO_FIELD(2, correlation_id),
                      RMM_PROTO_FIELD(3, schema_version), RMM_PROTO_FIELD(4, issued_at),
                      RMM_PROTO_FIELD(5, expires_at), RMM_PROTO_FIELD(6, issued_by),
                      RMM_PROTO_FIELD(7, tenant_id), RMM_PROTO_FIELD(8, agent_id),
                      RMM_PROTO_FIELD(9, trace_id), RMM_PROTO_BYTES(10, signature),
                      RMM_PROTO_FIELD(11, signing_key_id),
                      RMM_PROTO_ONEOF(command_envelope::CommandOneOf, command))

    // Decodes one complete payload (no length prefix). Returns the whole envelope or the
    // first error; nothing partly decoded escapes. Pure; safe on any thread.
    [[nodiscard]] static tl::expected<CommandEnvelope, DecodeError> decode(ByteSpan payload);
};

}  // namespace rmm_protocol
