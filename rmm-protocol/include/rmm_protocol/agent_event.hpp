// AgentEvent: the envelope of every event the agent publishes on the NATS link, its 31
// payload kinds, their subject suffixes, and the shared envelope builder.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "rmm_protocol/events.hpp"
#include "rmm_protocol/schema.hpp"
#include "rmm_protocol/timestamp.hpp"
#include "rmm_protocol/wire.hpp"

namespace rmm_protocol {

namespace agent_event {

// The one-of `event`: payload kinds in tag order.
struct EventOneOf {
    using Variant = std::variant<
        HeartbeatLightEvent, HeartbeatFullEvent, HeartbeatExtendedEvent, HeartbeatInventoryEvent,
        TelemetryEvent, UpdateStatusEvent, AgentConnectedEvent, AgentNoticeEvent,
        RemoteSessionEvent, TerminalOutputEvent, TerminalExitEvent, TerminalCastUploadEvent,
        PatchReportEvent, AppReportEvent, BackupStatusEvent, BackupJobProgressEvent,
        BackupCompleteEvent, BackupJobCompleteEvent, BackupJobFailedEvent, BackupAnomalyEvent,
        BackupFileListResultEvent, BackupVerifyResultEvent, ScriptProgressEvent, JournalLineEvent,
        RansomwareSignalEvent, FimEvent, AgentFirewallRevertedEvent, RecoveryIsoBuildProgress,
        RecoveryIsoBuildComplete, ComplianceReportEvent, ComplianceProgressEvent>;

    static constexpr std::array<schema::OneOfMember, 31> kMembers{{
        {100, "heartbeat_light"},
        {101, "heartbeat_full"},
        {102, "heartbeat_extended"},
        {103, "heartbeat_inventory"},
        {200, "telemetry"},
        {300, "update_status"},
        {301, "agent_connected"},
        {302, "agent_notice"},
        {400, "remote_session"},
        {500, "terminal_output"},
        {501, "terminal_exit"},
        {502, "terminal_cast_upload"},
        {600, "patch_report"},
        {601, "app_report"},
        {700, "backup_status"},
        {701, "backup_job_progress"},
        {702, "backup_complete"},
        {703, "backup_job_complete"},
        {704, "backup_job_failed"},
        {705, "backup_anomaly"},
        {706, "backup_file_list_result"},
        {707, "backup_verify_result"},
        {800, "script_progress"},
        {900, "journal_line"},
        {901, "ransomware_signal"},
        {902, "fim_event"},
        {1000, "firewall_reverted"},
        {1100, "recovery_iso_build_progress"},
        {1101, "recovery_iso_build_complete"},
        {1800, "compliance_report"},
        {1801, "compliance_progress"},
    }};
};

using Event = EventOneOf::Variant;

static_assert(schema::oneof_tags_ascending<EventOneOf>());

std::uint32_t tag(const Event& event) noexcept;

// What follows "…event." in the agent's event subject for this payload
// ("heartbeat.light", "journal_line.{follow_id}", ...); nullopt for the kinds that no
// publisher of the agent sends.
std::optional<std::string> subject_suffix(const Event& event);

// How the envelope's timestamp is taken: the journal-line, ransomware-signal and
// file-integrity publishers use whole seconds, all others keep the nanoseconds.
enum class TimestampPrecision : std::uint8_t { Nanoseconds, WholeSeconds };

}  // namespace agent_event

struct AgentEvent {
    std::string event_id;
    std::optional<Timestamp> timestamp;
    std::uint32_t schema_version = 0;
    std::string tenant_id;
    std::string agent_id;
    std::string trace_id;
    std::optional<agent_event::Event> event;

    RMM_PROTO_MESSAGE(AgentEvent, RMM_PROTO_FIELD(1, event_id), RMM_PROTO_FIELD(2, timestamp),
                      RMM_PROTO_FIELD(3, schema_version), RMM_PROTO_FIELD(4, tenant_id),
                      RMM_PROTO_FIELD(5, agent_id), RMM_PROTO_FIELD(6, trace_id),
                      RMM_PROTO_ONEOF(agent_event::EventOneOf, event))

    // The protobuf encoding: envelope fields in ascending order, each only when set, the
    // payload last. The length is computed first and the vector allocated once.
    ByteVec encode_to_vec() const;
};

// A new envelope without payload: a random version-4 event id, the wall-clock time (both
// parts 0 before the epoch), schema version 1, the given tenant and agent ids, no trace id.
AgentEvent build_event_envelope(
    std::string_view tenant_id, std::string_view agent_id,
    agent_event::TimestampPrecision precision = agent_event::TimestampPrecision::Nanoseconds);

// An update-status payload from the self-update's status text: "downloading" 1/25,
// "verifying" 2/50, "installing" 3/75, "restarting" 4/0, "completed" 5/100, "failed" 6/0,
// any other text 0/0 (state/progress percent).
UpdateStatusEvent make_update_status_event(std::string target_version, std::string_view status,
                                           std::string error_message);

}  // namespace rmm_protocol
