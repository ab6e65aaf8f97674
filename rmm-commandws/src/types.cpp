#include "rmm_commandws/types.hpp"

#include <array>
#include <string>
#include <utility>
#include <vector>

namespace rmm_commandws::types {

namespace {

std::string shape_of(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return "integer `" + v.dump() + "`";
        case Json::value_t::number_float:
            return "floating point `" + v.dump() + "`";
        case Json::value_t::string:
            return "string " + v.dump();
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

struct KindText {
    ServerMessage::Kind kind;
    std::string_view type;
};

constexpr std::array<KindText, 12> kServerKinds{{
    {ServerMessage::Kind::HeartbeatResponse, "heartbeat_response"},
    {ServerMessage::Kind::Response, "response"},
    {ServerMessage::Kind::CmdUpdate, "cmd_update"},
    {ServerMessage::Kind::CmdSessionAvailable, "cmd_session_available"},
    {ServerMessage::Kind::CmdRestart, "cmd_restart"},
    {ServerMessage::Kind::CmdConfigPush, "cmd_config_push"},
    {ServerMessage::Kind::CmdOpenTerminal, "cmd_open_terminal"},
    {ServerMessage::Kind::CmdTerminalInput, "cmd_terminal_input"},
    {ServerMessage::Kind::CmdTerminalResize, "cmd_terminal_resize"},
    {ServerMessage::Kind::CmdTerminalClose, "cmd_terminal_close"},
    {ServerMessage::Kind::CmdRunScript, "cmd_run_script"},
    {ServerMessage::Kind::CmdCollectDiagnostic, "cmd_collect_diagnostic"},
}};

}  // namespace

std::string write_envelope(const Envelope& e) {
    // Built by hand so the envelope's own keys keep their fixed order while the payload
    // keeps its (sorted) member order.
    std::string out = "{\"type\":";
    out += rmm_base::json::dump(Json(e.type));
    if (e.payload) {
        out += ",\"payload\":";
        out += rmm_base::json::dump(*e.payload);
    }
    if (e.correlation_id) {
        out += ",\"correlationId\":";
        out += rmm_base::json::dump(Json(*e.correlation_id));
    }
    out += '}';
    return out;
}

tl::expected<Envelope, std::string> read_envelope(std::string_view text) {
    // Read straight into the payload's own kind of tree (no second tree is built); the
    // envelope's members are still judged in the order of the text.
    std::vector<std::string> order;
    rmm_base::json::ParseOptions options;
    options.on_root_key = [&order](std::string_view key) {
        if ((key == "type" || key == "correlationId") && order.size() < 2) order.emplace_back(key);
    };
    auto parsed = rmm_base::json::parse_strict(text, options);
    if (!parsed) {
        std::string msg = parsed.error().to_string();
        if (parsed.error().line)
            msg += " at line " + std::to_string(parsed.error().line) + " column " +
                   std::to_string(parsed.error().column);
        return tl::unexpected(std::move(msg));
    }
    Json& v = *parsed;
    if (!v.is_object())
        return tl::unexpected("invalid type: " + shape_of(v) + ", expected struct Envelope");
    Envelope e;
    bool have_type = false;
    for (const std::string& key : order) {
        Json& val = v[key];
        if (key == "type") {
            if (!val.is_string())
                return tl::unexpected("invalid type: " + shape_of(val) + ", expected a string");
            e.type = std::move(val.get_ref<std::string&>());
            have_type = true;
        } else {
            if (val.is_null()) continue;
            if (!val.is_string())
                return tl::unexpected("invalid type: " + shape_of(val) + ", expected a string");
            e.correlation_id = std::move(val.get_ref<std::string&>());
        }
    }
    if (!have_type) return tl::unexpected(std::string("missing field `type`"));
    // Moved out of the document: the depth and size bounds of the parse hold for it.
    if (const auto it = v.find("payload"); it != v.end() && !it->is_null())
        e.payload = std::move(*it);
    return e;
}

std::string_view tier_text(HeartbeatTier tier) noexcept {
    switch (tier) {
        case HeartbeatTier::Light:
            return "heartbeat_light";
        case HeartbeatTier::Full:
            return "heartbeat_full";
        case HeartbeatTier::Extended:
            return "heartbeat_extended";
    }
    return "heartbeat_light";
}

namespace {
AgentMessage make(AgentMessage::Kind kind, Json payload) {
    AgentMessage m;
    m.kind = kind;
    m.payload = std::move(payload);
    return m;
}
}  // namespace

AgentMessage AgentMessage::heartbeat(HeartbeatTier tier, Json payload) {
    AgentMessage m = make(Kind::Heartbeat, std::move(payload));
    m.tier = tier;
    return m;
}
AgentMessage AgentMessage::heartbeat_inventory(Json p) {
    return make(Kind::HeartbeatInventory, std::move(p));
}
AgentMessage AgentMessage::telemetry(Json p) {
    return make(Kind::Telemetry, std::move(p));
}
AgentMessage AgentMessage::patch_report(std::optional<std::string> id, Json p) {
    AgentMessage m = make(Kind::PatchReport, std::move(p));
    m.correlation_id = std::move(id);
    return m;
}
AgentMessage AgentMessage::update_status(Json p) {
    return make(Kind::UpdateStatus, std::move(p));
}
AgentMessage AgentMessage::request(std::string request_id, std::string action, Json data) {
    AgentMessage m;
    m.kind = Kind::Request;
    m.correlation_id = std::move(request_id);
    m.action = std::move(action);
    m.data = std::move(data);
    return m;
}
AgentMessage AgentMessage::response(std::string id, Json p) {
    AgentMessage m = make(Kind::Response, std::move(p));
    m.correlation_id = std::move(id);
    return m;
}
AgentMessage AgentMessage::terminal_output(Json p) {
    return make(Kind::TerminalOutput, std::move(p));
}
AgentMessage AgentMessage::terminal_exit(Json p) {
    return make(Kind::TerminalExit, std::move(p));
}
AgentMessage AgentMessage::script_progress(Json p) {
    return make(Kind::ScriptProgress, std::move(p));
}

std::string_view AgentMessage::kind_name() const noexcept {
    switch (kind) {
        case Kind::Heartbeat:
            return "heartbeat";
        case Kind::HeartbeatInventory:
            return "heartbeat_inventory";
        case Kind::Telemetry:
            return "telemetry";
        case Kind::PatchReport:
            return "patch_report";
        case Kind::UpdateStatus:
            return "update_status";
        case Kind::Request:
            return "request";
        case Kind::Response:
            return "response";
        case Kind::TerminalOutput:
            return "terminal_output";
        case Kind::TerminalExit:
            return "terminal_exit";
        case Kind::ScriptProgress:
            return "script_progress";
    }
    return "telemetry";
}

Envelope AgentMessage::into_envelope() && {
    Envelope e;
    switch (kind) {
        case Kind::Heartbeat:
            e.type = std::string(tier_text(tier));
            e.payload = std::move(payload);
            break;
        case Kind::PatchReport:
            e.type = "patch_report";
            e.payload = std::move(payload);
            e.correlation_id = std::move(correlation_id);
            break;
        case Kind::Request: {
            Json p = Json::object();
            p["action"] = std::move(action);
            if (data.is_object()) {
                for (auto it = data.begin(); it != data.end(); ++it)
                    p[it.key()] = std::move(it.value());
            } else {
                p["data"] = std::move(data);
            }
            e.type = "request";
            e.payload = std::move(p);
            e.correlation_id = correlation_id.value_or(std::string());
            break;
        }
        case Kind::Response:
            e.type = "response";
            e.payload = std::move(payload);
            e.correlation_id = correlation_id.value_or(std::string());
            break;
        default:
            e.type = std::string(kind_name());
            e.payload = std::move(payload);
            break;
    }
    return e;
}

ServerMessage ServerMessage::from_envelope(Envelope envelope) {
    ServerMessage m;
    m.kind = Kind::Unknown;
    for (const auto& k : kServerKinds)
        if (k.type == envelope.type) m.kind = k.kind;
    switch (m.kind) {
        case Kind::Unknown:
            // The payload is moved, not copied: the envelope kept beside it is left without.
            m.unknown_type = envelope.type;
            if (envelope.payload) m.payload = std::move(*envelope.payload);
            envelope.payload.reset();
            m.envelope = std::move(envelope);
            return m;
        case Kind::Response:
            m.correlation_id = envelope.correlation_id.value_or(std::string());
            break;
        case Kind::CmdOpenTerminal:
        case Kind::CmdRunScript:
        case Kind::CmdCollectDiagnostic:
            m.correlation_id = std::move(envelope.correlation_id);
            break;
        default:
            break;
    }
    m.payload = envelope.payload ? std::move(*envelope.payload) : Json();
    return m;
}

std::string_view ServerMessage::type_text() const noexcept {
    if (kind == Kind::Unknown) return unknown_type;
    for (const auto& k : kServerKinds)
        if (k.kind == kind) return k.type;
    return unknown_type;
}

}  // namespace rmm_commandws::types
