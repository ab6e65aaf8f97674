// Byte encoding of replies and events.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "rmm_protocol/agent_event.hpp"
#include "rmm_protocol/codec.hpp"
#include "rmm_protocol/command_reply.hpp"
#include "test_hex.hpp"

namespace {

namespace rp = rmm_protocol;
using rp::AgentEvent;
using rp::CommandReply;
using test_hex::to_hex;

template <class T>
std::string hex_of(const T& msg) {
    return to_hex(rp::codec::encode(msg));
}

// ---------------------------------------------------------------------------------------
// Replies
// ---------------------------------------------------------------------------------------

TEST(ReplyBytes, ExactEncodings) {
    const rp::Timestamp at{1700000000, 0};
    EXPECT_EQ(to_hex(CommandReply::acked("a", at).encode_to_vec()),
              "0A 01 61 10 01 1A 06 08 80 E2 CF AA 06");
    EXPECT_EQ(to_hex(CommandReply::completed("a", "", at).encode_to_vec()),
              "0A 01 61 10 03 1A 06 08 80 E2 CF AA 06");
    EXPECT_EQ(to_hex(CommandReply::completed("a", "{}", rp::Timestamp{}).encode_to_vec()),
              "0A 01 61 10 03 1A 00 52 02 7B 7D");
    EXPECT_EQ(to_hex(CommandReply::failed("a", "E", "m", rp::Timestamp{0, 1}).encode_to_vec()),
              "0A 01 61 10 04 1A 02 10 01 22 01 45 2A 01 6D 30 01");
    EXPECT_EQ(to_hex(CommandReply::rejected("a", "E", "m", rp::Timestamp{}).encode_to_vec()),
              "0A 01 61 10 05 1A 00 22 01 45 2A 01 6D");
    EXPECT_EQ(to_hex(CommandReply::expired("a", "late", rp::Timestamp{}).encode_to_vec()),
              "0A 01 61 10 06 1A 00 22 07 45 58 50 49 52 45 44 2A 04 6C 61 74 65");
    CommandReply odd;
    odd.status = -1;
    EXPECT_EQ(to_hex(odd.encode_to_vec()), "10 FF FF FF FF FF FF FF FF FF 01");
    // Length computed first: the vector is allocated once, exactly.
    const auto bytes = CommandReply::completed("corr", std::string(300, 'x'), at).encode_to_vec();
    EXPECT_EQ(bytes.size(), bytes.capacity());
    EXPECT_EQ(bytes.size(),
              rp::codec::encoded_len(CommandReply::completed("corr", std::string(300, 'x'), at)));
}

// ---------------------------------------------------------------------------------------
// Events
// ---------------------------------------------------------------------------------------

TEST(EventBytes, EnvelopeFields) {
    AgentEvent e;
    e.event_id = "e";
    e.timestamp = rp::Timestamp{};
    e.schema_version = 1;
    e.agent_id = "a";
    e.event = rp::HeartbeatLightEvent{0, false, 0};
    // No tenant id: field 4 left out; timestamp before the epoch: 12 00; all-default payload.
    EXPECT_EQ(to_hex(e.encode_to_vec()), "0A 01 65 12 00 18 01 2A 01 61 A2 06 00");
    e.event = rp::ComplianceProgressEvent{};
    EXPECT_EQ(to_hex(e.encode_to_vec()), "0A 01 65 12 00 18 01 2A 01 61 CA 70 00");
}

TEST(EventBytes, BuiltEnvelope) {
    const AgentEvent e = rp::build_event_envelope("ten", "agt");
    EXPECT_EQ(e.event_id.size(), 36U);
    EXPECT_EQ(e.event_id[14], '4');
    EXPECT_EQ(e.schema_version, 1U);
    EXPECT_EQ(e.tenant_id, "ten");
    EXPECT_EQ(e.agent_id, "agt");
    EXPECT_TRUE(e.trace_id.empty());
    ASSERT_TRUE(e.timestamp);
    EXPECT_GT(e.timestamp->seconds, 1600000000);
    EXPECT_NE(rp::build_event_envelope("t", "a").event_id,
              rp::build_event_envelope("t", "a").event_id);

    const AgentEvent whole =
        rp::build_event_envelope("t", "a", rp::agent_event::TimestampPrecision::WholeSeconds);
    EXPECT_EQ(whole.timestamp->nanos, 0);
    AgentEvent line = whole;
    line.event = rp::JournalLineEvent{"f1", whole.timestamp, "u", "info", "m"};
    const auto bytes = line.encode_to_vec();
    EXPECT_EQ(bytes.size(), bytes.capacity());
    EXPECT_EQ(bytes.size(), rp::codec::encoded_len(line));
    // After the 36-character event id, the timestamp carries seconds only: 12 06 08 <5 bytes>.
    ASSERT_GT(bytes.size(), 41U);
    EXPECT_EQ(bytes[38], 0x12);
    EXPECT_EQ(bytes[39], 0x06);
    EXPECT_EQ(bytes[40], 0x08);
    EXPECT_EQ(*rp::agent_event::subject_suffix(*line.event), "journal_line.f1");
}

TEST(EventBytes, PayloadExamples) {
    struct Case {
        const char* name;
        rp::agent_event::Event payload;
        const char* hex;  // the payload's own fields
    };
    rp::AgentFirewallRevertedEvent reverted_empty{"s", "expired", std::string()};
    rp::AgentFirewallRevertedEvent reverted_none{"s", "error", std::nullopt};
    rp::PatchReportEvent patch;
    patch.report = rp::PatchScanReport{};
    rp::ComplianceReportEvent unavailable;
    unavailable.scan_id = "s";
    unavailable.status = "unavailable";
    unavailable.error_message = "x";
    rp::RansomwareSignalEvent nan_entropy;
    nan_entropy.entropy = std::numeric_limits<double>::quiet_NaN();
    rp::RansomwareSignalEvent negative_zero;
    negative_zero.entropy = -0.0;
    rp::HeartbeatExtendedEvent no_rules;
    no_rules.firewall.emplace();
    const Case cases[] = {
        {"light heartbeat, uptime 0", rp::HeartbeatLightEvent{}, "10 01"},
        {"telemetry", rp::TelemetryEvent{}, "08 63"},
        {"exit code 0", rp::TerminalExitEvent{"s", 0, std::nullopt, "normal"},
         "0A 01 73 22 06 6E 6F 72 6D 61 6C"},
        {"exit code -1", rp::TerminalExitEvent{"", -1, std::nullopt, ""},
         "10 FF FF FF FF FF FF FF FF FF 01"},
        {"output bytes kept", rp::TerminalOutputEvent{"", std::string("\xff\x00", 2), std::nullopt},
         "12 02 FF 00"},
        {"update restarting", rp::make_update_status_event("2.0", "restarting", ""),
         "0A 03 32 2E 30 10 04"},
        {"update downloading", rp::make_update_status_event("", "downloading", "e"),
         "10 01 18 19 2A 01 65"},
        {"update unknown text", rp::make_update_status_event("", "paused", ""), ""},
        {"reverted with empty message", reverted_empty,
         "0A 01 73 12 07 65 78 70 69 72 65 64 1A 00"},
        {"reverted without message", reverted_none, "0A 01 73 12 05 65 72 72 6F 72"},
        {"patch report", patch, "08 01 52 00"},
        {"compliance unavailable", unavailable,
         "0A 01 73 32 0B 75 6E 61 76 61 69 6C 61 62 6C 65 82 01 01 78"},
        {"NaN entropy written", nan_entropy, "29 00 00 00 00 00 00 F8 7F"},
        {"negative zero omitted", negative_zero, ""},
        {"extended heartbeat, listing without rules", no_rules, "2A 00"},
        {"agent connected", rp::AgentConnectedEvent{},
         "0A 0C 6C 69 6E 75 78 2D 73 65 72 76 65 72 18 01 20 01 32 05 6C 69 6E 75 78"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::visit([&](const auto& p) { EXPECT_EQ(hex_of(p), c.hex); }, c.payload);
    }
}

TEST(EventBytes, NestedMessagesAndFirewallRules) {
    rp::FirewallRule rule;
    rule.id = "r";
    rule.protocol = "";
    rule.conn_state = {"NEW", ""};
    rule.raw = "x";
    EXPECT_EQ(hex_of(rule), "0A 01 72 22 00 52 03 4E 45 57 52 00 62 01 78");

    rp::HeartbeatFullEvent full;
    full.light.emplace();
    EXPECT_EQ(hex_of(full), "0A 02 10 01");

    rp::HardwareInfo hw;
    hw.bios_date = "2019-03-07";
    const std::string h = hex_of(hw);
    EXPECT_NE(h.find("42 0A 32 30 31 39"), std::string::npos);
    EXPECT_NE(h.find("7A"), std::string::npos);  // field 15 always present
    EXPECT_EQ(h.find("82 01"), std::string::npos);
    EXPECT_EQ(h.find("8A 01"), std::string::npos);
}

TEST(EventBytes, SubjectSuffixes) {
    using rp::agent_event::subject_suffix;
    EXPECT_EQ(subject_suffix(rp::HeartbeatLightEvent{}), "heartbeat.light");
    EXPECT_EQ(subject_suffix(rp::HeartbeatInventoryEvent{}), "heartbeat.inventory");
    EXPECT_EQ(subject_suffix(rp::AgentFirewallRevertedEvent{}), "firewall.reverted");
    EXPECT_EQ(subject_suffix(rp::BackupFileListResultEvent{}), "backup_file_list_result");
    EXPECT_EQ(subject_suffix(rp::ComplianceProgressEvent{}), "compliance_progress");
    EXPECT_EQ(subject_suffix(rp::FimEvent{}), "fim_event");
    EXPECT_EQ(subject_suffix(rp::AgentNoticeEvent{}), std::nullopt);
    EXPECT_EQ(subject_suffix(rp::ScriptProgressEvent{}), std::nullopt);
    EXPECT_EQ(subject_suffix(rp::RecoveryIsoBuildComplete{}), std::nullopt);
}

}  // namespace
