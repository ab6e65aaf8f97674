// Byte-level decoding of command envelopes: hex in, value or exact error text out.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "rmm_protocol/command_envelope.hpp"
#include "test_hex.hpp"

namespace {

using rmm_protocol::CommandEnvelope;
using test_hex::from_hex;
namespace rp = rmm_protocol;

template <class T>
const T& command_as(const CommandEnvelope& e) {
    EXPECT_TRUE(e.command.has_value());
    EXPECT_TRUE(std::holds_alternative<T>(*e.command));
    return std::get<T>(*e.command);
}

std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

struct ErrorCase {
    const char* name;
    std::string hex;
    const char* error;
};

TEST(CommandDecode, ErrorsCarryTheirPathAndExactText) {
    const ErrorCase cases[] = {
        {"tag zero", "00", "failed to decode Protobuf message: invalid tag value: 0"},
        {"key cut off", "80", "failed to decode Protobuf message: invalid varint"},
        {"key above 32 bits", "80 80 80 80 10",
         "failed to decode Protobuf message: invalid key value: 4294967296"},
        {"wire type 6", "0E", "failed to decode Protobuf message: invalid wire type value: 6"},
        {"wire type 7", "0F", "failed to decode Protobuf message: invalid wire type value: 7"},
        {"value varint cut off", "18 80",
         "failed to decode Protobuf message: CommandEnvelope.schema_version: invalid varint"},
        {"tenth varint byte above 1", "18 FF FF FF FF FF FF FF FF FF 02",
         "failed to decode Protobuf message: CommandEnvelope.schema_version: invalid varint"},
        {"scalar as length-delimited", "1A 00",
         "failed to decode Protobuf message: CommandEnvelope.schema_version: invalid wire type: "
         "LengthDelimited "
         "(expected Varint)"},
        {"command as varint", "A0 06 01",
         "failed to decode Protobuf message: CommandEnvelope.command: invalid wire type: Varint "
         "(expected "
         "LengthDelimited)"},
        {"timestamp as varint", "20 01",
         "failed to decode Protobuf message: CommandEnvelope.issued_at: invalid wire type: Varint "
         "(expected "
         "LengthDelimited)"},
        {"string field closing a group", "0C",
         "failed to decode Protobuf message: CommandEnvelope.id: invalid wire type: EndGroup "
         "(expected "
         "LengthDelimited)"},
        {"command length beyond input", "A2 06 05 12",
         "failed to decode Protobuf message: CommandEnvelope.command: buffer underflow"},
        {"string length beyond input", "0A 05 61",
         "failed to decode Protobuf message: CommandEnvelope.id: buffer underflow"},
        {"nested string beyond input", "A2 06 02 12 05 61",
         "failed to decode Protobuf message: UpdateCommand.version: CommandEnvelope.command: "
         "buffer underflow"},
        {"nested field past its message", "A2 06 02 12 03 61 62 63",
         "failed to decode Protobuf message: CommandEnvelope.command: delimited length exceeded"},
        {"timestamp varint cut off", "22 02 08 80",
         "failed to decode Protobuf message: Timestamp.seconds: CommandEnvelope.issued_at: invalid "
         "varint"},
        {"string not UTF-8", "0A 01 FF",
         "failed to decode Protobuf message: CommandEnvelope.id: invalid string value: data is not "
         "UTF-8 encoded"},
        {"surrogate in string", "0A 03 ED A0 80",
         "failed to decode Protobuf message: CommandEnvelope.id: invalid string value: data is not "
         "UTF-8 encoded"},
        {"overlong in string", "0A 02 C0 AF",
         "failed to decode Protobuf message: CommandEnvelope.id: invalid string value: data is not "
         "UTF-8 encoded"},
        {"command string not UTF-8", "A2 06 03 12 01 FF",
         "failed to decode Protobuf message: UpdateCommand.version: CommandEnvelope.command: "
         "invalid string value: "
         "data is not UTF-8 encoded"},
        {"resize cols length-delimited", "F2 12 02 12 00",
         "failed to decode Protobuf message: TerminalResizeCommand.cols: CommandEnvelope.command: "
         "invalid wire type: "
         "LengthDelimited (expected Varint)"},
        {"close reason not UTF-8", "FA 12 03 12 01 FF",
         "failed to decode Protobuf message: TerminalCloseCommand.reason: CommandEnvelope.command: "
         "invalid string "
         "value: data is not UTF-8 encoded"},
        {"env key not UTF-8", "E2 12 05 42 03 0A 01 FF",
         "failed to decode Protobuf message: OpenTerminalCommand.env: CommandEnvelope.command: "
         "invalid string value: "
         "data is not UTF-8 encoded"},
        {"env entry not length-delimited", "E2 12 02 40 01",
         "failed to decode Protobuf message: OpenTerminalCommand.env: CommandEnvelope.command: "
         "invalid wire type: "
         "Varint (expected LengthDelimited)"},
        {"firewall rule text not UTF-8", "CA 3E 05 1A 03 3A 01 FF",
         "failed to decode Protobuf message: FirewallRule.port: CmdFirewallApply.rule: "
         "CommandEnvelope.command: "
         "invalid string value: data is not UTF-8 encoded"},
        {"field-less command with a bad key", "82 32 01 00",
         "failed to decode Protobuf message: CommandEnvelope.command: invalid tag value: 0"},
        {"stray end group", "64", "failed to decode Protobuf message: unexpected end group tag"},
        {"group closed by another number", "63 6C",
         "failed to decode Protobuf message: unexpected end group tag"},
        {"group never closed", "63 08 01", "failed to decode Protobuf message: invalid varint"},
        {"unknown fixed32 cut off", "65 00 00",
         "failed to decode Protobuf message: buffer underflow"},
        {"unknown fixed64 cut off", "61 00", "failed to decode Protobuf message: buffer underflow"},
        {"unknown bytes beyond input", "62 03 00",
         "failed to decode Protobuf message: buffer underflow"},
        {"groups nested 101 deep", repeat("63", 101) + repeat("64", 101),
         "failed to decode Protobuf message: recursion limit reached"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = CommandEnvelope::decode(from_hex(c.hex));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().to_string(), c.error);
    }
}

TEST(CommandDecode, ErrorValueHoldsPathInnermostFirst) {
    const auto r = CommandEnvelope::decode(from_hex("A2 06 03 12 01 FF"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().description(), "invalid string value: data is not UTF-8 encoded");
    ASSERT_EQ(r.error().path().size(), 2U);
    EXPECT_EQ(r.error().path()[0].first, "UpdateCommand");
    EXPECT_EQ(r.error().path()[0].second, "version");
    EXPECT_EQ(r.error().path()[1].first, "CommandEnvelope");
    EXPECT_EQ(r.error().path()[1].second, "command");
}

struct ValueCase {
    const char* name;
    std::string hex;
    std::function<void(const CommandEnvelope&)> check;
};

TEST(CommandDecode, ValuesFollowProto3Rules) {
    const ValueCase cases[] = {
        {"empty payload", "", [](const CommandEnvelope& e) { EXPECT_EQ(e, CommandEnvelope{}); }},
        {"small poll command", "0A 01 61 12 01 62 18 01 82 32 00",
         [](const CommandEnvelope& e) {
             EXPECT_EQ(e.id, "a");
             EXPECT_EQ(e.correlation_id, "b");
             EXPECT_EQ(e.schema_version, 1U);
             command_as<rp::PollScriptsCommand>(e);
             EXPECT_FALSE(e.issued_at);
         }},
        {"unknown fields 903, 12 and 5000 skipped", "B8 38 05 60 01 C2 B8 02 00 0A 01 61",
         [](const CommandEnvelope& e) {
             EXPECT_EQ(e.id, "a");
             EXPECT_FALSE(e.command);
         }},
        {"last kind wins", "AA 06 03 0A 01 78 D2 06 02 08 05",
         [](const CommandEnvelope& e) {
             EXPECT_EQ(command_as<rp::HostRebootCommand>(e).grace_period_s, 5U);
         }},
        {"one kind merges", "A2 06 03 12 01 31 A2 06 03 1A 01 32",
         [](const CommandEnvelope& e) {
             const auto& u = command_as<rp::UpdateCommand>(e);
             EXPECT_EQ(u.version, "1");
             EXPECT_EQ(u.sha256, "2");
         }},
        {"timestamp occurrences merge", "22 02 08 05 22 02 10 07",
         [](const CommandEnvelope& e) {
             ASSERT_TRUE(e.issued_at);
             EXPECT_EQ(e.issued_at->seconds, 5);
             EXPECT_EQ(e.issued_at->nanos, 7);
         }},
        {"present zero timestamp", "2A 00",
         [](const CommandEnvelope& e) {
             ASSERT_TRUE(e.expires_at);
             EXPECT_EQ(*e.expires_at, rp::Timestamp{});
         }},
        {"last string wins", "0A 01 61 0A 01 62",
         [](const CommandEnvelope& e) { EXPECT_EQ(e.id, "b"); }},
        {"uint32 from ten-byte -1", "18 FF FF FF FF FF FF FF FF FF 01",
         [](const CommandEnvelope& e) { EXPECT_EQ(e.schema_version, 4294967295U); }},
        {"uint32 keeps low bits", "18 80 80 80 80 10",
         [](const CommandEnvelope& e) { EXPECT_EQ(e.schema_version, 0U); }},
        {"non-shortest varint accepted", "18 81 00",
         [](const CommandEnvelope& e) { EXPECT_EQ(e.schema_version, 1U); }},
        {"unknown group with fields skipped", "63 08 01 12 01 61 64 0A 01 7A",
         [](const CommandEnvelope& e) { EXPECT_EQ(e.id, "z"); }},
        {"groups nested 100 deep", repeat("63", 100) + repeat("64", 100),
         [](const CommandEnvelope& e) { EXPECT_EQ(e, CommandEnvelope{}); }},
        {"field-less command skips its fields", "82 32 02 08 01",
         [](const CommandEnvelope& e) { command_as<rp::PollScriptsCommand>(e); }},
        {"int32 and uint32 from ten-byte -1",
         "C2 38 16 28 FF FF FF FF FF FF FF FF FF 01 18 FF FF FF FF FF FF FF FF FF 01",
         [](const CommandEnvelope& e) {
             const auto& j = command_as<rp::JournalTailStartCommand>(e);
             EXPECT_EQ(j.source_kind, -1);
             EXPECT_EQ(j.max_lines, 4294967295U);
         }},
        {"terminal input bytes need not be UTF-8", "EA 12 03 12 01 FF",
         [](const CommandEnvelope& e) {
             EXPECT_EQ(command_as<rp::TerminalInputCommand>(e).data, "\xff");
         }},
        {"env key repeated keeps last value",
         "E2 12 16 42 09 0A 04 54 45 52 4D 12 01 61 42 09 0A 04 54 45 52 4D 12 01 62",
         [](const CommandEnvelope& e) {
             EXPECT_EQ(command_as<rp::OpenTerminalCommand>(e).env, (rp::StringMap{{"TERM", "b"}}));
         }},
        {"env entry with value only", "E2 12 05 42 03 12 01 76",
         [](const CommandEnvelope& e) {
             EXPECT_EQ(command_as<rp::OpenTerminalCommand>(e).env, (rp::StringMap{{"", "v"}}));
         }},
        {"env entry skips unknown fields", "E2 12 07 42 05 18 01 0A 01 6B",
         [](const CommandEnvelope& e) {
             EXPECT_EQ(command_as<rp::OpenTerminalCommand>(e).env, (rp::StringMap{{"k", ""}}));
         }},
        {"firewall apply without rule", "CA 3E 03 0A 01 73",
         [](const CommandEnvelope& e) {
             const auto& a = command_as<rp::CmdFirewallApply>(e);
             EXPECT_EQ(a.session_id, "s");
             EXPECT_FALSE(a.rule);
             EXPECT_FALSE(a.rule_id);
         }},
        {"firewall apply with empty rule and empty rule id", "CA 3E 04 1A 00 22 00",
         [](const CommandEnvelope& e) {
             const auto& a = command_as<rp::CmdFirewallApply>(e);
             ASSERT_TRUE(a.rule);
             EXPECT_EQ(*a.rule, rp::FirewallRule{});
             ASSERT_TRUE(a.rule_id);
             EXPECT_EQ(*a.rule_id, "");
         }},
        {"firewall rule occurrences merge", "CA 3E 0E 1A 05 12 01 41 52 00 1A 05 22 00 52 01 78",
         [](const CommandEnvelope& e) {
             const auto& r = *command_as<rp::CmdFirewallApply>(e).rule;
             EXPECT_EQ(r.chain, "A");
             EXPECT_EQ(r.protocol, std::optional<std::string>(""));
             EXPECT_FALSE(r.source);
             EXPECT_EQ(r.conn_state, (std::vector<std::string>{"", "x"}));
         }},
        {"repeated strings append with empty elements", "CA 25 05 0A 01 61 0A 00",
         [](const CommandEnvelope& e) {
             EXPECT_EQ(command_as<rp::PatchInstallCommand>(e).kbs,
                       (std::vector<std::string>{"a", ""}));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = CommandEnvelope::decode(from_hex(c.hex));
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        c.check(*r);
    }
}

TEST(CommandDecode, LabelsNameTheKind) {
    EXPECT_EQ(rp::command_envelope::label(std::optional<rp::command_envelope::Command>{}),
              "cmd_empty");
    const auto r = CommandEnvelope::decode(from_hex("C2 70 00"));  // tag 1800
    ASSERT_TRUE(r);
    EXPECT_EQ(rp::command_envelope::label(r->command), "cmd_compliance_scan");
    EXPECT_EQ(rp::command_envelope::tag(*r->command), 1800U);
}

}  // namespace
