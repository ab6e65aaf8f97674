// Frames of the command websocket: the envelope, what the agent sends (AgentMessage) and
// what the control plane sends (ServerMessage).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include <rmm_base/json.hpp>

namespace rmm_commandws::types {

using Json = rmm_base::json::Json;  // objects built as values keep their members sorted

// One JSON object per text frame.
struct Envelope {
    std::string type;
    std::optional<Json> payload;                // absent (never null)
    std::optional<std::string> correlation_id;  // "correlationId"

    bool operator==(const Envelope&) const = default;
};

// Compact JSON with the keys in the order type, payload, correlationId; absent members
// are left out.
std::string write_envelope(const Envelope& envelope);
// Strict reading: keys in any order, unknown keys ignored, duplicate keys, a missing type
// or a wrongly typed member refused; a null payload or correlationId counts as absent.
// A frame deeper than rmm_base::json::kMaxDepth or holding more than
// rmm_base::json::kMaxValues values is refused too. The error is the reader's text.
[[nodiscard]] tl::expected<Envelope, std::string> read_envelope(std::string_view text);

enum class HeartbeatTier { Light, Full, Extended };
// "heartbeat_light", "heartbeat_full", "heartbeat_extended".
std::string_view tier_text(HeartbeatTier tier) noexcept;

// What the agent sends.
struct AgentMessage {
    enum class Kind {
        Heartbeat,
        HeartbeatInventory,
        Telemetry,
        PatchReport,
        UpdateStatus,
        Request,
        Response,
        TerminalOutput,
        TerminalExit,
        ScriptProgress,
    };
    Kind kind = Kind::Telemetry;
    HeartbeatTier tier = HeartbeatTier::Light;  // Heartbeat
    std::optional<std::string>
        correlation_id;  // PatchReport (optional), Request (request id), Response
    std::string action;  // Request
    Json payload;        // every kind but Request
    Json data;           // Request

    static AgentMessage heartbeat(HeartbeatTier tier, Json payload);
    static AgentMessage heartbeat_inventory(Json payload);
    static AgentMessage telemetry(Json payload);
    static AgentMessage patch_report(std::optional<std::string> correlation_id, Json payload);
    static AgentMessage update_status(Json payload);
    static AgentMessage request(std::string request_id, std::string action, Json data);
    static AgentMessage response(std::string correlation_id, Json payload);
    static AgentMessage terminal_output(Json payload);
    static AgentMessage terminal_exit(Json payload);
    static AgentMessage script_progress(Json payload);

    // The kind name: "heartbeat" for every tier, otherwise the envelope type.
    std::string_view kind_name() const noexcept;
    // The frame of this message.
    Envelope into_envelope() &&;
};

// What the control plane sends; the kind is chosen by the exact envelope type.
struct ServerMessage {
    enum class Kind {
        HeartbeatResponse,
        Response,
        CmdUpdate,
        CmdSessionAvailable,
        CmdRestart,
        CmdConfigPush,
        CmdOpenTerminal,
        CmdTerminalInput,
        CmdTerminalResize,
        CmdTerminalClose,
        CmdRunScript,
        CmdCollectDiagnostic,
        Unknown,
    };
    Kind kind = Kind::Unknown;
    // Response: the id (empty when absent); CmdOpenTerminal, CmdRunScript,
    // CmdCollectDiagnostic: the optional id; other kinds: none.
    std::optional<std::string> correlation_id;
    Json payload;                      // null when absent
    std::string unknown_type;          // Unknown: the type text
    std::optional<Envelope> envelope;  // Unknown: the envelope, its payload moved to `payload`

    static ServerMessage from_envelope(Envelope envelope);
    // The envelope type this kind was made from ("heartbeat_response", ...; Unknown: its type).
    std::string_view type_text() const noexcept;
};

}  // namespace rmm_commandws::types

namespace rmm_commandws {
using types::AgentMessage;
using types::Envelope;
using types::HeartbeatTier;
using types::Json;
using types::ServerMessage;
}  // namespace rmm_commandws
