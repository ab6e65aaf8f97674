// Frames, message kinds, errors, the URL builder, the reconnect delay and the daemon's
// settings.
#include <gtest/gtest.h>

#include <map>

#include <rmm_base/json.hpp>

#include <rmm_commandws/backoff.hpp>
#include <rmm_commandws/client.hpp>
#include <rmm_commandws/heartbeat.hpp>
#include <rmm_commandws/reader.hpp>
#include <rmm_commandws/types.hpp>

namespace {

using namespace rmm_commandws;

TEST(AgentMessageFrames, EachKindIsWrittenWithItsTypeKeysAndKindName) {
    const Json p = Json::parse(R"({"b":1,"a":2})");
    struct Case {
        AgentMessage msg;
        std::string frame;
        std::string kind_name;
    };
    std::vector<Case> cases{
        {AgentMessage::heartbeat(HeartbeatTier::Light, p),
         R"({"type":"heartbeat_light","payload":{"a":2,"b":1}})", "heartbeat"},
        {AgentMessage::heartbeat(HeartbeatTier::Full, p),
         R"({"type":"heartbeat_full","payload":{"a":2,"b":1}})", "heartbeat"},
        {AgentMessage::heartbeat(HeartbeatTier::Extended, p),
         R"({"type":"heartbeat_extended","payload":{"a":2,"b":1}})", "heartbeat"},
        {AgentMessage::heartbeat_inventory(p),
         R"({"type":"heartbeat_inventory","payload":{"a":2,"b":1}})", "heartbeat_inventory"},
        {AgentMessage::telemetry(Json(5)), R"({"type":"telemetry","payload":5})", "telemetry"},
        {AgentMessage::patch_report(std::nullopt, Json("x")),
         R"({"type":"patch_report","payload":"x"})", "patch_report"},
        {AgentMessage::patch_report("c-1", Json("x")),
         R"({"type":"patch_report","payload":"x","correlationId":"c-1"})", "patch_report"},
        {AgentMessage::update_status(Json::object()), R"({"type":"update_status","payload":{}})",
         "update_status"},
        {AgentMessage::request("r-1", "telemetry.batch", Json::parse(R"({"rows":[1]})")),
         R"({"type":"request","payload":{"action":"telemetry.batch","rows":[1]},"correlationId":"r-1"})",
         "request"},
        {AgentMessage::response("r-2", Json(true)),
         R"({"type":"response","payload":true,"correlationId":"r-2"})", "response"},
        {AgentMessage::response("", Json(true)),
         R"({"type":"response","payload":true,"correlationId":""})", "response"},
        {AgentMessage::terminal_output(Json("o")), R"({"type":"terminal_output","payload":"o"})",
         "terminal_output"},
        {AgentMessage::terminal_exit(Json(0)), R"({"type":"terminal_exit","payload":0})",
         "terminal_exit"},
        {AgentMessage::script_progress(Json("s")), R"({"type":"script_progress","payload":"s"})",
         "script_progress"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(c.msg.kind_name(), c.kind_name) << c.frame;
        EXPECT_EQ(types::write_envelope(std::move(c.msg).into_envelope()), c.frame);
    }
}

TEST(AgentMessageFrames, RequestPayloadMergesObjectDataAndWrapsOtherValues) {
    struct Case {
        Json data;
        std::string payload;
    };
    std::vector<Case> cases{
        {Json::parse(R"({"rows":1})"), R"({"action":"telemetry.batch","rows":1})"},
        {Json::parse(R"([1,2])"), R"({"action":"telemetry.batch","data":[1,2]})"},
        {Json(nullptr), R"({"action":"telemetry.batch","data":null})"},
        {Json("s"), R"({"action":"telemetry.batch","data":"s"})"},
        {Json::parse(R"({"action":"other"})"), R"({"action":"other"})"},
        // Members sort by key: one before "action" is written first.
        {Json::parse(R"({"AAA":1,"zz":2})"), R"({"AAA":1,"action":"telemetry.batch","zz":2})"},
    };
    for (auto& c : cases) {
        Envelope e = AgentMessage::request("id", "telemetry.batch", c.data).into_envelope();
        ASSERT_TRUE(e.payload);
        EXPECT_EQ(rmm_base::json::dump(*e.payload), c.payload);
        EXPECT_EQ(e.correlation_id, std::optional<std::string>("id"));
    }
}

TEST(ServerMessageFrames, EachTypeBecomesItsKindWithWhatItKeeps) {
    using K = ServerMessage::Kind;
    struct Case {
        std::string type;
        K kind;
        bool keeps_id;
    };
    std::vector<Case> cases{
        {"heartbeat_response", K::HeartbeatResponse, false},
        {"response", K::Response, true},
        {"cmd_update", K::CmdUpdate, false},
        {"cmd_session_available", K::CmdSessionAvailable, false},
        {"cmd_restart", K::CmdRestart, false},
        {"cmd_config_push", K::CmdConfigPush, false},
        {"cmd_open_terminal", K::CmdOpenTerminal, true},
        {"cmd_terminal_input", K::CmdTerminalInput, false},
        {"cmd_terminal_resize", K::CmdTerminalResize, false},
        {"cmd_terminal_close", K::CmdTerminalClose, false},
        {"cmd_run_script", K::CmdRunScript, true},
        {"cmd_collect_diagnostic", K::CmdCollectDiagnostic, true},
        {"Heartbeat_Response", K::Unknown, false},
        {"something_new", K::Unknown, false},
    };
    for (const auto& c : cases) {
        auto env = types::read_envelope(R"({"correlationId":"c9","payload":{"k":1},"type":")" +
                                        c.type + R"("})");
        ASSERT_TRUE(env) << c.type;
        ServerMessage m = ServerMessage::from_envelope(*env);
        EXPECT_EQ(m.kind, c.kind) << c.type;
        EXPECT_EQ(m.type_text(), c.type);
        EXPECT_EQ(m.payload, Json::parse(R"({"k":1})")) << c.type;
        if (c.keeps_id)
            EXPECT_EQ(m.correlation_id, std::optional<std::string>("c9")) << c.type;
        else
            EXPECT_FALSE(m.correlation_id) << c.type;
        if (c.kind == K::Unknown) {
            ASSERT_TRUE(m.envelope);
            EXPECT_EQ(m.envelope->correlation_id, std::optional<std::string>("c9"));
            EXPECT_EQ(m.unknown_type, c.type);
        }
    }
}

TEST(ServerMessageFrames, AbsentPartsAndNulls) {
    auto r = types::read_envelope(R"({"type":"response","payload":{}})");
    ASSERT_TRUE(r);
    ServerMessage m = ServerMessage::from_envelope(*r);
    EXPECT_EQ(m.kind, ServerMessage::Kind::Response);
    EXPECT_EQ(m.correlation_id, std::optional<std::string>(""));

    auto t = types::read_envelope(R"({"type":"cmd_open_terminal","correlationId":"x"})");
    ASSERT_TRUE(t);
    ServerMessage o = ServerMessage::from_envelope(*t);
    EXPECT_EQ(o.kind, ServerMessage::Kind::CmdOpenTerminal);
    EXPECT_TRUE(o.payload.is_null());
    EXPECT_EQ(o.correlation_id, std::optional<std::string>("x"));

    auto n =
        types::read_envelope(R"({"type":"x","payload":null,"correlationId":null,"extra":[1]})");
    ASSERT_TRUE(n);
    EXPECT_FALSE(n->payload);
    EXPECT_FALSE(n->correlation_id);
}

TEST(EnvelopeReading, RefusesMalformedFrames) {
    struct Case {
        std::string text;
        std::string error_part;
    };
    std::vector<Case> cases{
        {R"({"payload":1})", "missing field `type`"},
        {R"({"type":"a","type":"b"})", "duplicate field `type`"},
        {R"({"type":"a","payload":{"k":1,"k":2}})", "duplicate field `k`"},
        {R"({"type":1})", "invalid type"},
        {R"({"type":"a","correlationId":5})", "invalid type"},
        {R"([1,2])", "expected struct Envelope"},
        {R"("text")", "expected struct Envelope"},
        {"not json", ""},
    };
    for (const auto& c : cases) {
        auto r = types::read_envelope(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.text << " -> " << r.error();
    }
}

// The envelope's own members are judged in the order of the text, also when the document
// is read into the payload's sorted kind of tree; the payload is the document's, moved. The
// texts are exact: a syntax error carries its place, a number too large for a double none.
TEST(EnvelopeReading, MembersAreJudgedInTheirOrderAndThePayloadIsKept) {
    struct Case {
        std::string text;
        std::string error;
    };
    const std::vector<Case> cases{
        {R"({"type":1,"correlationId":true})", "invalid type: integer `1`, expected a string"},
        {R"({"correlationId":true,"type":1})", "invalid type: boolean `true`, expected a string"},
        {R"({"correlationId":null,"type":1})", "invalid type: integer `1`, expected a string"},
        {R"({"correlationId":[],"payload":1})", "invalid type: sequence, expected a string"},
        {R"({"payload":1,"correlationId":"c"})", "missing field `type`"},
        {R"({"type":"x","payload":1e400})", "number overflow parsing '1e400'"},
        {R"({"type":"x",)",
         "parse error at line 1, column 13: syntax error while parsing "
         "object key - unexpected end of input; expected string literal at "
         "line 1 column 12"},
    };
    for (const auto& c : cases) {
        auto r = types::read_envelope(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text;
    }
    auto ok = types::read_envelope(
        R"({"payload":{"b":[1,{"z":null}],"a":"x"},"correlationId":"c1","type":"cmd_update"})");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->type, "cmd_update");
    EXPECT_EQ(ok->correlation_id, std::optional<std::string>("c1"));
    ASSERT_TRUE(ok->payload);
    EXPECT_EQ(rmm_base::json::dump(*ok->payload), R"({"a":"x","b":[1,{"z":null}]})");
    // An unknown kind carries its payload once: in the message, not again in its envelope.
    ServerMessage m = ServerMessage::from_envelope(
        *types::read_envelope(R"({"type":"brand_new","payload":[1,2],"correlationId":"u"})"));
    EXPECT_EQ(m.payload, Json::parse("[1,2]"));
    ASSERT_TRUE(m.envelope);
    EXPECT_EQ(m.envelope->type, "brand_new");
    EXPECT_FALSE(m.envelope->payload);
}

TEST(ReaderLogText, PeerTextsAreCutAtACharacterBoundarySayingSo) {
    using reader::kLogTextBytes;
    using reader::log_text;
    const std::string e_acute = "\xC3\xA9";
    const std::string euro = "\xE2\x82\xAC";
    struct Case {
        std::string text;
        std::string logged;
    };
    const std::vector<Case> cases{
        {"", ""},
        {"heartbeat_response", "heartbeat_response"},
        {std::string(kLogTextBytes, 'a'), std::string(kLogTextBytes, 'a')},
        {std::string(kLogTextBytes + 1, 'a'),
         std::string(kLogTextBytes, 'a') + "...[cut from 257 bytes]"},
        // A character that the bound would split is left out whole.
        {std::string(255, 'a') + e_acute + "b", std::string(255, 'a') + "...[cut from 258 bytes]"},
        {std::string(254, 'a') + euro + "b", std::string(254, 'a') + "...[cut from 258 bytes]"},
        {std::string(256, 'a') + euro, std::string(256, 'a') + "...[cut from 259 bytes]"},
        {std::string(4 << 20, 'x'), std::string(256, 'x') + "...[cut from 4194304 bytes]"},
    };
    for (const auto& c : cases) EXPECT_EQ(log_text(c.text), c.logged) << c.text.size();
}

TEST(WsErrorText, EveryKindDisplaysItsText) {
    EXPECT_EQ(WsError::transport("x").to_string(), "websocket transport: x");
    EXPECT_EQ(WsError::tls("x").to_string(), "tls handshake: x");
    EXPECT_EQ(WsError::invalid_url("x").to_string(), "invalid url: x");
    EXPECT_EQ(WsError::jwt_refresh("x").to_string(), "jwt refresh failed: x");
    EXPECT_EQ(WsError::json_encode("x").to_string(), "json encode: x");
    EXPECT_EQ(WsError::json_decode("x").to_string(), "json decode: x");
    EXPECT_EQ(WsError::correlation_timeout("id").to_string(), "correlation timeout: id");
    EXPECT_EQ(WsError::request_cancelled("id").to_string(), "request cancelled (disconnect): id");
    EXPECT_EQ(WsError::channel_closed().to_string(), "channel closed");
    EXPECT_EQ(WsError::shutting_down().to_string(), "shutting down");
}

TEST(BuildUrl, AppendsTheFormEncodedToken) {
    struct Case {
        std::string base, token, url;
    };
    std::vector<Case> cases{
        {"wss://h.example/api/v2/relay/agent", "abc",
         "wss://h.example/api/v2/relay/agent?token=abc"},
        {"wss://h.example/p?x=1", "abc", "wss://h.example/p?x=1&token=abc"},
        {"wss://h.example/p", "a+b/c=d e", "wss://h.example/p?token=a%2Bb%2Fc%3Dd+e"},
        {"ws://127.0.0.1:8080/p", "t.-_*~", "ws://127.0.0.1:8080/p?token=t.-_*%7E"},
    };
    for (const auto& c : cases) {
        auto r = client::build_url(c.base, c.token);
        ASSERT_TRUE(r) << c.base;
        EXPECT_EQ(*r, c.url);
    }
    for (std::string bad : {"", "::not a url", "relative/path"}) {
        auto r = client::build_url(bad, "t");
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().kind(), WsError::Kind::InvalidUrl);
    }
}

TEST(Backoff, DoublesToTheCeilingWithJitterBounds) {
    auto b = backoff::ExponentialBackoff::create(250, 300000);
    std::vector<std::uint64_t> expected{250,   500,   1000,   2000,   4000,   8000,  16000,
                                        32000, 64000, 128000, 256000, 300000, 300000};
    for (std::uint64_t base : expected) {
        const auto d = static_cast<std::uint64_t>(b.next_delay().count());
        EXPECT_GE(d, base - base / 5) << base;
        EXPECT_LE(d, base + base / 5) << base;
    }
    b.reset();
    EXPECT_EQ(b.current, 250u);
    auto small_max = backoff::ExponentialBackoff::create(1000, 10);
    EXPECT_EQ(small_max.max, 1000u);
    auto huge = backoff::ExponentialBackoff::create(UINT64_MAX / 2 + 1, UINT64_MAX, 0);
    (void)huge.next_delay();
    EXPECT_EQ(huge.current, UINT64_MAX);
    auto none = backoff::ExponentialBackoff::create(100, 1000, 0);
    EXPECT_EQ(none.next_delay().count(), 100);
    EXPECT_EQ(none.next_delay().count(), 200);
}

TEST(DaemonSettings, FromEnvironment) {
    auto from = [](const std::map<std::string, std::string>& env) {
        return client::client_config_from_env([env](const char* k) -> std::optional<std::string> {
            auto it = env.find(k);
            if (it == env.end()) return std::nullopt;
            return it->second;
        });
    };
    auto d = from({});
    EXPECT_EQ(d.url, client::kDefaultUrl);
    EXPECT_EQ(d.backoff_max_ms, 300000u);
    EXPECT_EQ(d.backoff_initial_ms, 250u);
    EXPECT_EQ(d.outbound_capacity, 1024u);
    EXPECT_FALSE(d.compression);
    EXPECT_EQ(from({{"VELTRANE_RELAY_URL", "wss://x/y"}}).url, "wss://x/y");
    for (std::string on : {"1", "true", "TRUE", "True"})
        EXPECT_TRUE(from({{"VELTRANE_WS_DEFLATE", on}}).compression) << on;
    for (std::string off : {"0", "yes", "", " true"})
        EXPECT_FALSE(from({{"VELTRANE_WS_DEFLATE", off}}).compression) << off;
    EXPECT_TRUE(ClientConfig::defaults().compression);
    EXPECT_EQ(ClientConfig::defaults().backoff_max_ms, 5000u);
}

TEST(StaticPayload, SortedMembersAndTierOnly) {
    heartbeat::StaticPayloadBuilder b("1.0.75", {"monitoring", "patching"});
    EXPECT_EQ(
        rmm_base::json::dump(b.payload(HeartbeatTier::Light)),
        R"({"agentVariant":"linux-server","agentVersion":"1.0.75","capabilities":["monitoring","patching"],)"
        R"("isServer":true,"platform":"linux-server","tier":"heartbeat_light"})");
    Json full = b.payload(HeartbeatTier::Full);
    EXPECT_EQ(full["tier"], "heartbeat_full");
    full["tier"] = "heartbeat_light";
    EXPECT_EQ(full, b.payload(HeartbeatTier::Light));
}

}  // namespace
