// The command loop against a real nats-server, driven by the harness peer: admission,
// replies and their subjects, the coverage report and the revert forwarder.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "command_table.hpp"
#include "intake_support.hpp"
#include "rmm_protocol/agent_event.hpp"

namespace {

using namespace intake_test;
using rp::ReplyStatus;

TEST(IntakeLoop, AdmissionAndRepliesThroughNatsServer) {
    LoopHarness h;
    const auto dir = make_temp_dir();
    const auto key = rmm_testing::CommandSigningKey::generate();

    intake::LoopConfig config;
    config.pinned_key = key.public_key_bytes();
    config.enforce = true;
    hub::HubDeps deps;
    deps.relay_url_file = dir / "etc" / "nats-relay-url.txt";
    deps.patch_policy_file = dir / "etc" / "patch-policy.json";
    deps.script_poll_nudge = std::make_shared<rt::Notify>();

    const std::size_t replies = h.peer().subscribe(std::string("tenant.") + kTenant + ".agent." + kAgent + ".reply.>");
    const CommandTable table(h.peer(), replies, key);
    h.start(config, deps);
    table.wait_answering();
    table.run();

    EXPECT_EQ(read_text(deps.relay_url_file), "wss://relay.test.invalid/nats");
    EXPECT_FALSE(std::filesystem::exists(deps.patch_policy_file));
    h.stop();
    std::filesystem::remove_all(dir);
}

rp::AgentEvent decode_event(const std::string& data) {
    auto e = rp::codec::decode<rp::AgentEvent>(
        rp::ByteSpan(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
    if (!e) throw std::runtime_error("event does not decode: " + e.error().to_string());
    return *e;
}

TEST(IntakeLoop, CoverageReportCountsUnsignedCommands) {
    LoopHarness h;
    intake::LoopConfig config;
    config.coverage_period = std::chrono::milliseconds(400);
    const std::size_t replies = h.peer().subscribe("tenant.t1.agent.a1.reply.>");
    const std::size_t telemetry = h.peer().subscribe("tenant.t1.agent.a1.event.telemetry");
    auto unsigned_poll = [](const std::string& cid) { return encode(envelope("", cid, rp::PollScriptsCommand{})); };
    h.start(config, {});
    h.wait_ready(replies, unsigned_poll);  // one or more unsigned warm-up commands

    // A signed command without a pinned key counts as invalid (and is still answered).
    const auto key = rmm_testing::CommandSigningKey::generate();
    h.peer().publish(cmd_subject(), rmm_testing::sign_envelope(encode(envelope("", "c-signed", rp::PollScriptsCommand{})), key));
    auto answered = h.peer().next(replies);
    ASSERT_TRUE(answered.has_value());
    EXPECT_EQ(decode_reply(answered->data).status, static_cast<std::int32_t>(ReplyStatus::Completed));

    // Reports keep coming with the totals since the start; read until one reflects the signed
    // command (the warm-up count is whatever it took to get the first answer).
    std::optional<std::string> json;
    for (int i = 0; i < 20 && !json; ++i) {
        auto got = h.peer().next(telemetry, std::chrono::seconds(5));
        ASSERT_TRUE(got.has_value());
        const auto ev = decode_event(got->data);
        EXPECT_EQ(ev.schema_version, 1U);
        EXPECT_EQ(ev.tenant_id, kTenant);
        EXPECT_EQ(ev.agent_id, kAgent);
        EXPECT_EQ(ev.event_id.size(), 36U);
        ASSERT_TRUE(ev.event.has_value());
        const auto* t = std::get_if<rp::TelemetryEvent>(&*ev.event);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->kind, 99);
        EXPECT_TRUE(t->timestamp.has_value());
        if (t->payload_json.find("\"invalid\":1") != std::string::npos) json = t->payload_json;
    }
    ASSERT_TRUE(json.has_value());
    // {"enforce":false,"invalid":1,"pinned":false,"type":"cmd_sig_coverage","unsigned":N,"valid":0}
    const std::string prefix = R"({"enforce":false,"invalid":1,"pinned":false,"type":"cmd_sig_coverage","unsigned":)";
    ASSERT_EQ(json->rfind(prefix, 0), 0U) << *json;
    EXPECT_EQ(json->substr(json->size() - 11), R"(,"valid":0})") << *json;
    h.stop();
}

TEST(IntakeLoop, RevertNoticeIsPublishedAsFirewallRevertedEvent) {
    LoopHarness h;
    hub::HubDeps deps;
    // Stands in for the firewall revert command: hands a notice to the keeper's channel.
    deps.cases[1003] = [](hub::DispatchContext& ctx) -> boost::asio::awaitable<rp::CommandReply> {
        ctx.revert_notices->send({"6f1c2b9e-0000-4000-8000-000000000001", "manual", std::nullopt});
        ctx.revert_notices->send({"6f1c2b9e-0000-4000-8000-000000000002", "error", std::string()});
        co_return intake::build_completed_reply_with_result(ctx.envelope.correlation_id, {});
    };
    const std::size_t replies = h.peer().subscribe("tenant.t1.agent.a1.reply.>");
    const std::size_t reverted = h.peer().subscribe("tenant.t1.agent.a1.event.firewall.reverted");
    auto poll = [](const std::string& cid) { return encode(envelope("", cid, rp::PollScriptsCommand{})); };
    h.start({}, std::move(deps));
    h.wait_ready(replies, poll);

    h.peer().publish(cmd_subject(), encode(envelope("", "c-revert", rp::CmdFirewallRevert{})));
    ASSERT_TRUE(h.peer().next(replies).has_value());
    auto first = h.peer().next(reverted);
    auto second = h.peer().next(reverted);
    ASSERT_TRUE(first && second);
    const auto e1 = decode_event(first->data);
    const auto e2 = decode_event(second->data);
    const auto* r1 = std::get_if<rp::AgentFirewallRevertedEvent>(&*e1.event);
    const auto* r2 = std::get_if<rp::AgentFirewallRevertedEvent>(&*e2.event);
    ASSERT_TRUE(r1 && r2);
    EXPECT_EQ(r1->status, "manual");
    EXPECT_FALSE(r1->message.has_value());
    EXPECT_EQ(r2->status, "error");
    ASSERT_TRUE(r2->message.has_value());
    EXPECT_EQ(*r2->message, "");
    h.stop();
}

}  // namespace
