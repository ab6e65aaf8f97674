// Agreement with an independent implementation: the protoc-generated classes of the schema
// of record, run on libprotobuf.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "oracle_support.hpp"
#include "rmm_protocol/agent_event.hpp"
#include "rmm_protocol/codec.hpp"
#include "rmm_protocol/command_envelope.hpp"
#include "rmm_protocol/command_reply.hpp"
#include "rmm_protocol/command_signature.hpp"
#include "veltrane/agent/v1/agent.pb.h"

namespace {

namespace pb = google::protobuf;
namespace v1 = veltrane::agent::v1;
using namespace oracle_support;
using rmm_protocol::AgentEvent;
using rmm_protocol::CommandEnvelope;
using rmm_protocol::CommandReply;
using rmm_protocol::schema::Kind;

std::vector<const pb::FieldDescriptor*> oneof_members(const pb::Descriptor* d, const char* oneof) {
    std::vector<const pb::FieldDescriptor*> out;
    const pb::OneofDescriptor* o = d->FindOneofByName(oneof);
    for (int i = 0; i < o->field_count(); ++i) out.push_back(o->field(i));
    return out;
}

v1::CommandEnvelope full_envelope() {
    v1::CommandEnvelope env;
    fill_oracle(env);
    return env;
}

// ---------------------------------------------------------------------------------------
// Commands: decode of libprotobuf's bytes, and canonical bytes, for every command kind.
// ---------------------------------------------------------------------------------------

TEST(OracleCommands, EveryKindRoundTripsAndCanonicalBytesMatch) {
    const auto members = oneof_members(v1::CommandEnvelope::descriptor(), "command");
    ASSERT_EQ(members.size(), 51U);
    for (const pb::FieldDescriptor* member : members) {
        for (const bool filled : {true, false}) {
            SCOPED_TRACE(std::string(member->name()) + (filled ? " filled" : " empty"));
            v1::CommandEnvelope env = full_envelope();
            pb::Message* cmd = env.GetReflection()->MutableMessage(&env, member);
            if (filled) fill_oracle(*cmd);
            const std::string wire = serialize_deterministic(env);

            const auto decoded = CommandEnvelope::decode(to_bytes(wire));
            ASSERT_TRUE(decoded) << decoded.error().to_string();
            ASSERT_TRUE(decoded->command.has_value());
            EXPECT_EQ(rmm_protocol::command_envelope::tag(*decoded->command),
                      static_cast<unsigned>(member->number()));
            EXPECT_EQ(rmm_protocol::command_envelope::label(decoded->command), member->name());

            v1::CommandEnvelope back;
            to_oracle(*decoded, back);
            EXPECT_TRUE(oracle_equal(env, back));

            v1::CommandEnvelope unsigned_env = env;
            unsigned_env.clear_signature();
            unsigned_env.clear_signing_key_id();
            EXPECT_EQ(to_string(rmm_protocol::command_signature::canonical_command_bytes(*decoded)),
                      serialize_deterministic(unsigned_env));
        }
    }
}

TEST(OracleCommands, EnvelopeWithoutCommandAndTimestampsAtZero) {
    v1::CommandEnvelope env;
    env.set_id("x");
    env.mutable_issued_at();  // present, both parts zero
    const auto decoded = CommandEnvelope::decode(to_bytes(serialize_deterministic(env)));
    ASSERT_TRUE(decoded);
    EXPECT_FALSE(decoded->command);
    EXPECT_EQ(rmm_protocol::command_envelope::label(decoded->command), "cmd_empty");
    ASSERT_TRUE(decoded->issued_at);
    EXPECT_FALSE(decoded->expires_at);
    EXPECT_EQ(to_string(rmm_protocol::command_signature::canonical_command_bytes(*decoded)),
              serialize_deterministic(env));
}

// ---------------------------------------------------------------------------------------
// Replies: our bytes equal libprotobuf's and parse back.
// ---------------------------------------------------------------------------------------

TEST(OracleReply, EveryStatusParsesBackAndMatchesBytes) {
    const rmm_protocol::Timestamp at{1700000000, 123456789};
    const CommandReply replies[] = {
        CommandReply::acked("abc-1", at),
        CommandReply::completed("abc-2", R"({"ok":true})", at),
        CommandReply::completed("abc-3", "", rmm_protocol::Timestamp{}),
        CommandReply::failed("abc-4", "HANDLER_FAILED", "it broke", at),
        CommandReply::rejected("abc-5", "COMMAND_NOT_IMPLEMENTED", "not here", at),
        CommandReply::expired("abc-6", "too late", at),
    };
    for (const auto& reply : replies) {
        const auto bytes = reply.encode_to_vec();
        v1::CommandReply parsed;
        ASSERT_TRUE(parsed.ParseFromString(to_string(bytes)));
        v1::CommandReply expected;
        to_oracle(reply, expected);
        EXPECT_TRUE(oracle_equal(expected, parsed));
        EXPECT_EQ(parsed.status(), reply.status);
        EXPECT_TRUE(parsed.has_timestamp());
        EXPECT_EQ(to_string(bytes), serialize_deterministic(parsed));
    }
}

// ---------------------------------------------------------------------------------------
// Events: every kind, every field, against libprotobuf's bytes and parser.
// ---------------------------------------------------------------------------------------

// Payload records carry the agent's fixed values as defaults, so the fill avoids elements
// left at their defaults here (the fixed values have their own test below).
template <std::size_t I>
void check_event_kind(const std::vector<const pb::FieldDescriptor*>& members) {
    {
        const pb::FieldDescriptor* member = members[I];
        SCOPED_TRACE(std::string(member->name()));
        EXPECT_EQ(rmm_protocol::agent_event::EventOneOf::kMembers[I].tag,
                  static_cast<unsigned>(member->number()));

        v1::AgentEvent original;
        fill_oracle(original);
        fill_oracle(*original.GetReflection()->MutableMessage(&original, member), 3, false);
        // Nested one-ofs (patch and app reports): choose their first member.
        pb::Message* payload = original.GetReflection()->MutableMessage(&original, member);
        const pb::Descriptor* pd = payload->GetDescriptor();
        for (int k = 0; k < pd->real_oneof_decl_count(); ++k)
            fill_oracle(
                *payload->GetReflection()->MutableMessage(payload, pd->oneof_decl(k)->field(0)), 3,
                false);
        const std::string expected_bytes = serialize_deterministic(original);

        // Our record of the same values, built by our decoder from libprotobuf's bytes.
        const auto ours = rmm_protocol::codec::decode<AgentEvent>(to_bytes(expected_bytes));
        ASSERT_TRUE(ours) << ours.error().to_string();
        ASSERT_TRUE(ours->event && ours->event->index() == I);
        v1::AgentEvent mapped;
        to_oracle(*ours, mapped);
        EXPECT_TRUE(oracle_equal(original, mapped));

        const auto bytes = ours->encode_to_vec();
        EXPECT_EQ(bytes.size(), bytes.capacity());
        EXPECT_EQ(to_string(bytes), expected_bytes);
        v1::AgentEvent parsed;
        ASSERT_TRUE(parsed.ParseFromString(to_string(bytes)));
        EXPECT_TRUE(oracle_equal(original, parsed));

        // A payload whose fields are all defaults: key and length 0.
        AgentEvent empty;
        empty.event.emplace(std::in_place_index<I>);
        const auto empty_bytes = empty.encode_to_vec();
        v1::AgentEvent parsed_empty;
        ASSERT_TRUE(parsed_empty.ParseFromString(to_string(empty_bytes)));
        EXPECT_EQ(static_cast<int>(parsed_empty.event_case()), member->number());
    }
}

template <std::size_t... I>
void check_event_kinds(const std::vector<const pb::FieldDescriptor*>& members,
                       std::index_sequence<I...>) {
    (check_event_kind<I>(members), ...);
}

TEST(OracleEvents, EveryKindMatchesLibprotobufBytes) {
    const auto members = oneof_members(v1::AgentEvent::descriptor(), "event");
    ASSERT_EQ(members.size(), 31U);
    check_event_kinds(
        members, std::make_index_sequence<std::variant_size_v<rmm_protocol::agent_event::Event>>{});
}

TEST(OracleEvents, FixedValueFieldsAsTheAgentSendsThem) {
    AgentEvent e = rmm_protocol::build_event_envelope("tenant-1", "agent-1");
    rmm_protocol::HeartbeatInventoryEvent inv;
    inv.extended.emplace();
    inv.extended->full.emplace();
    inv.extended->full->light.emplace();
    inv.extended->services.emplace_back();
    inv.hardware.emplace();
    inv.drivers.push_back({"ext4", {}, {}, {}});
    e.event = inv;
    v1::AgentEvent p;
    ASSERT_TRUE(p.ParseFromString(to_string(e.encode_to_vec())));
    EXPECT_EQ(p.schema_version(), 1U);
    EXPECT_EQ(p.event_id().size(), 36U);
    EXPECT_TRUE(p.trace_id().empty());
    const auto& x = p.heartbeat_inventory().extended();
    EXPECT_TRUE(x.full().light().online());
    EXPECT_EQ(x.full().light().pending_alerts(), 0U);
    EXPECT_FALSE(x.full().has_metrics());
    EXPECT_EQ(x.services(0).unit_file_state(), "unknown");
    EXPECT_FALSE(x.has_firewall());
    const auto& hw = p.heartbeat_inventory().hardware();
    EXPECT_EQ(hw.architecture(), rmm_protocol::host_architecture());
    EXPECT_FALSE(hw.architecture().empty());
    EXPECT_EQ(hw.local_users_size(), 0);
    EXPECT_FALSE(hw.has_domain_join());

    struct Case {
        rmm_protocol::agent_event::Event event;
        std::function<void(const v1::AgentEvent&)> check;
    };
    const std::vector<Case> cases = {
        {rmm_protocol::AgentConnectedEvent{},
         [](const v1::AgentEvent& a) {
             EXPECT_EQ(a.agent_connected().agent_variant(), "linux-server");
             EXPECT_EQ(a.agent_connected().protocol_version(), 1U);
             EXPECT_EQ(a.agent_connected().capabilities_version(), 1U);
             EXPECT_EQ(a.agent_connected().os(), "linux");
         }},
        {rmm_protocol::TelemetryEvent{},
         [](const v1::AgentEvent& a) { EXPECT_EQ(a.telemetry().kind(), 99); }},
        {rmm_protocol::TerminalExitEvent{},
         [](const v1::AgentEvent& a) { EXPECT_EQ(a.terminal_exit().reason(), "normal"); }},
        {rmm_protocol::BackupJobFailedEvent{},
         [](const v1::AgentEvent& a) { EXPECT_TRUE(a.backup_job_failed().retryable()); }},
        {rmm_protocol::PatchReportEvent{
             1,
             rmm_protocol::patch_report_event::ReportOneOf::Variant{
                 rmm_protocol::PatchScanReport{{}, {rmm_protocol::PatchInfo{}}, false, false, {}}}},
         [](const v1::AgentEvent& a) {
             EXPECT_EQ(a.patch_report().kind(), 1);
             EXPECT_TRUE(a.patch_report().has_scan());
             EXPECT_EQ(a.patch_report().scan().available(0).status(), "available");
         }},
        {[] {
             rmm_protocol::ComplianceReportEvent c;
             c.findings.emplace_back();
             return c;
         }(),
         [](const v1::AgentEvent& a) {
             EXPECT_EQ(a.compliance_report().findings(0).extra_json(), "{}");
         }},
    };
    for (const auto& c : cases) {
        AgentEvent ev = rmm_protocol::build_event_envelope("t", "a");
        ev.event = c.event;
        v1::AgentEvent parsed;
        ASSERT_TRUE(parsed.ParseFromString(to_string(ev.encode_to_vec())));
        c.check(parsed);
    }
}

// ---------------------------------------------------------------------------------------
// Schema: every message, number, name, type and label of the generated descriptors agrees
// with our tables, and every message of the schema is reachable from our three roots.
// ---------------------------------------------------------------------------------------

std::string expected_kind(const pb::FieldDescriptor* fd) {
    if (fd->is_map()) return "map";
    if (fd->real_containing_oneof() != nullptr)
        return "oneof:" + std::string(fd->message_type()->name());
    std::string base;
    switch (fd->type()) {
        case pb::FieldDescriptor::TYPE_STRING:
            base = "string";
            break;
        case pb::FieldDescriptor::TYPE_BYTES:
            base = "bytes";
            break;
        case pb::FieldDescriptor::TYPE_BOOL:
            base = "bool";
            break;
        case pb::FieldDescriptor::TYPE_INT32:
            base = "int32";
            break;
        case pb::FieldDescriptor::TYPE_UINT32:
            base = "uint32";
            break;
        case pb::FieldDescriptor::TYPE_INT64:
            base = "int64";
            break;
        case pb::FieldDescriptor::TYPE_UINT64:
            base = "uint64";
            break;
        case pb::FieldDescriptor::TYPE_FLOAT:
            base = "float";
            break;
        case pb::FieldDescriptor::TYPE_DOUBLE:
            base = "double";
            break;
        case pb::FieldDescriptor::TYPE_MESSAGE:
            base = "message:" + std::string(fd->message_type()->name());
            break;
        default:
            base = "other";
            break;
    }
    if (fd->is_repeated()) return "repeated " + base;
    if (fd->has_presence() && fd->type() != pb::FieldDescriptor::TYPE_MESSAGE)
        return "optional " + base;
    return base;
}

std::string our_kind(const rmm_protocol::schema::FieldInfo& f) {
    switch (f.kind) {
        case Kind::String:
            return "string";
        case Kind::Bytes:
            return "bytes";
        case Kind::Bool:
            return "bool";
        case Kind::Int32:
            return "int32";
        case Kind::Uint32:
            return "uint32";
        case Kind::Int64:
            return "int64";
        case Kind::Uint64:
            return "uint64";
        case Kind::Float:
            return "float";
        case Kind::Double:
            return "double";
        case Kind::OptionalString:
            return "optional string";
        case Kind::RepeatedString:
            return "repeated string";
        case Kind::Map:
            return "map";
        case Kind::Message:
            return "message:" + std::string(f.message_type);
        case Kind::RepeatedMessage:
            return "repeated message:" + std::string(f.message_type);
        case Kind::OneOf:
            return "oneof:" + std::string(f.message_type);
    }
    return "?";
}

TEST(OracleSchema, TablesAgreeWithGeneratedDescriptors) {
    std::map<std::string, std::vector<rmm_protocol::schema::FieldInfo>> ours;
    auto collect = [&]<class M>() {
        ours[std::string(M::kName)] = rmm_protocol::codec::describe<M>();
    };
    rmm_protocol::codec::visit_message_types<CommandEnvelope>(collect);
    rmm_protocol::codec::visit_message_types<CommandReply>(collect);
    rmm_protocol::codec::visit_message_types<AgentEvent>(collect);

    const pb::FileDescriptor* file = v1::CommandEnvelope::descriptor()->file();
    std::set<std::string> schema_messages;
    std::vector<const pb::Descriptor*> todo;
    for (int i = 0; i < file->message_type_count(); ++i) todo.push_back(file->message_type(i));
    todo.push_back(pb::Timestamp::descriptor());
    for (const pb::Descriptor* d : todo) {
        const std::string name(d->name());
        schema_messages.insert(name);
        SCOPED_TRACE(name);
        const auto it = ours.find(name);
        ASSERT_NE(it, ours.end()) << "no table for " << name;
        ASSERT_EQ(it->second.size(), static_cast<std::size_t>(d->field_count()));
        for (const auto& f : it->second) {
            const pb::FieldDescriptor* fd = d->FindFieldByNumber(static_cast<int>(f.number));
            ASSERT_NE(fd, nullptr) << name << " field " << f.number;
            EXPECT_EQ(fd->name(), f.name) << name << " field " << f.number;
            EXPECT_EQ(expected_kind(fd), our_kind(f)) << name << "." << f.name;
        }
    }
    for (const auto& [name, fields] : ours)
        EXPECT_TRUE(schema_messages.count(name)) << name << " not in the schema";
    EXPECT_EQ(ours.size(), schema_messages.size());
}

}  // namespace
