// The command loop against a real nats-server, driven by the harness peer: admission,
// replies and their subjects, and the coverage report.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "intake_support.hpp"
#include "rmm_base/log.hpp"
#include "rmm_commands/agent_control.hpp"
#include "rmm_commands/config_push.hpp"
#include "rmm_nats_transport/relay_url_push.hpp"
#include "rmm_patching/policy_push.hpp"
#include "rmm_protocol/agent_event.hpp"

namespace {

using namespace intake_test;
using rp::ReplyStatus;

TEST(CommandLoop, AdmissionAndRepliesThroughNatsServer) {
    LoopHarness h;
    const auto dir = make_temp_dir();
    const auto key = rmm_testing::CommandSigningKey::generate();

    commands::LoopConfig config;
    config.pinned_key = key.public_key_bytes();
    config.enforce = true;
    // The executable's registrations, with files under the test's directory.
    const auto relay_url_file = dir / "etc" / "nats-relay-url.txt";
    const auto patch_policy_file = dir / "etc" / "patch-policy.json";
    api::HandlerRegistry registry;
    commands::register_agent_control(registry, {});
    commands::register_config_push(
        registry, {rmm_nats_transport::relay_url::config_push_section(relay_url_file),
                   rmm_patching::policy_push_section(patch_policy_file)});

    const std::size_t replies =
        h.peer().subscribe(std::string("tenant.") + kTenant + ".agent." + kAgent + ".reply.>");
    const rmm_testing::CommandTable table(h.peer(), replies, key);
    h.start(config, std::move(registry));
    table.wait_answering();
    table.run();

    EXPECT_EQ(read_text(relay_url_file), "wss://relay.test.invalid/nats");
    EXPECT_FALSE(std::filesystem::exists(patch_policy_file));
    h.stop();
    std::filesystem::remove_all(dir);
}

rp::AgentEvent decode_event(const std::string& data) {
    auto e = rp::codec::decode<rp::AgentEvent>(
        rp::ByteSpan(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
    if (!e) throw std::runtime_error("event does not decode: " + e.error().to_string());
    return *e;
}

TEST(CommandLoop, CoverageReportCountsUnsignedCommands) {
    LoopHarness h;
    commands::LoopConfig config;
    config.coverage_period = std::chrono::milliseconds(400);
    const std::size_t replies = h.peer().subscribe("tenant.t1.agent.a1.reply.>");
    const std::size_t telemetry = h.peer().subscribe("tenant.t1.agent.a1.event.telemetry");
    auto unsigned_poll = [](const std::string& cid) {
        return encode(envelope("", cid, rp::PollScriptsCommand{}));
    };
    h.start(config, {});
    h.wait_ready(replies, unsigned_poll);  // one or more unsigned warm-up commands

    // A signed command without a pinned key counts as invalid (and is still answered).
    const auto key = rmm_testing::CommandSigningKey::generate();
    h.peer().publish(cmd_subject(),
                     rmm_testing::sign_envelope(
                         encode(envelope("", "c-signed", rp::PollScriptsCommand{})), key));
    auto answered = h.peer().next(replies);
    ASSERT_TRUE(answered.has_value());
    EXPECT_EQ(decode_reply(answered->data).status,
              static_cast<std::int32_t>(ReplyStatus::Completed));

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
    const std::string prefix =
        R"({"enforce":false,"invalid":1,"pinned":false,"type":"cmd_sig_coverage","unsigned":)";
    ASSERT_EQ(json->rfind(prefix, 0), 0U) << *json;
    EXPECT_EQ(json->substr(json->size() - 11), R"(,"valid":0})") << *json;
    h.stop();
}

// Whoever can publish on the command subject chooses how many messages are refused: 20,000
// refused messages of five kinds give the bound's records of each kind and, once the bound's
// window has passed, one record each telling how many were left out; every decoded envelope
// still gives its "nats.cmd.received".
TEST(CommandLoop, RecordsOfRefusedMessagesAreBounded) {
    constexpr int kPerKind = 4000;
    constexpr std::size_t kLetThrough = 30;
    const std::vector<std::string> refusals{
        "nats.cmd.protobuf_decode_err", "nats.cmd.correlation_id_invalid",
        "nats.cmd.signature_rejected", "nats.cmd.expired", "nats.cmd.wrong_target"};
    // The loop's clock, which the bound's windows follow: they end when the test says so.
    api::ManualClock clock;
    clock.set_unix_seconds(1'800'000'000);
    LoopHarness h;
    const auto key = rmm_testing::CommandSigningKey::generate();
    commands::LoopConfig config;
    config.pinned_key = key.public_key_bytes();
    config.enforce = true;
    config.clock = clock;
    config.refusal_records = {kLetThrough, std::chrono::milliseconds(500)};
    const std::size_t replies = h.peer().subscribe("tenant.t1.agent.a1.reply.>");
    const auto signed_poll = [&](const std::string& cid, const auto& edit) {
        auto env = envelope("", cid, rp::PollScriptsCommand{});
        edit(env);
        return rmm_testing::sign_envelope(encode(env), key);
    };
    const auto as_is = [](rp::CommandEnvelope&) {};
    h.start(config, {});
    h.wait_ready(replies, [&](const std::string& cid) { return signed_poll(cid, as_is); });

    rmm_base::log::ScopedCapture capture;
    std::vector<std::string> flood;
    for (int i = 0; i < kPerKind; ++i) {
        const std::string n = std::to_string(i);
        flood.push_back(std::string("\xff\xff\xff") + n);
        flood.push_back(signed_poll("bad_id_" + n, as_is));
        flood.push_back(encode(envelope("", "unsigned-" + n, rp::PollScriptsCommand{})));
        flood.push_back(signed_poll("expired-" + n, [](rp::CommandEnvelope& e) {
            e.expires_at = rp::Timestamp{1'800'000'000 - 10, 0};
        }));
        flood.push_back(
            signed_poll("elsewhere-" + n, [](rp::CommandEnvelope& e) { e.agent_id = "a2"; }));
    }
    h.peer().publish_batch(cmd_subject(), flood);
    h.peer().publish(cmd_subject(), signed_poll("last", as_is));
    // The loop answers in order: once "last" is answered, every message before it was read.
    std::size_t answered = 0;
    for (;;) {
        auto got = h.peer().next(replies, std::chrono::seconds(30));
        ASSERT_TRUE(got.has_value()) << "after " << answered << " replies";
        if (decode_reply(got->data).correlation_id == "last") break;
        ++answered;
    }
    EXPECT_EQ(answered, 2U * kPerKind);  // the expired and misaddressed ones
    for (const auto& e : refusals) EXPECT_EQ(capture.with_event(e).size(), kLetThrough) << e;
    EXPECT_EQ(capture.with_event("nats.cmd.received").size(), 4U * kPerKind + 1);
    EXPECT_FALSE(capture.has_event("log.suppressed"));

    // The window passes: each kind's count is told while the loop runs on.
    clock.advance(std::chrono::seconds(1));
    const auto told = [&] {
        std::map<std::string, std::string> out;
        for (const auto& r : capture.with_event("log.suppressed")) {
            EXPECT_EQ(r.target, "rmm_commands::command_loop");
            EXPECT_EQ(r.level, rmm_base::log::Level::Warn);
            out[*r.field("suppressed_event")] = *r.field("count");
        }
        return out;
    };
    std::map<std::string, std::string> all;
    for (const auto& e : refusals) all[e] = std::to_string(kPerKind - kLetThrough);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (told() != all && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(told(), all);
    EXPECT_FALSE(h.loop().is_finished());
    h.stop();
    EXPECT_EQ(capture.with_event("log.suppressed").size(), refusals.size());
}

}  // namespace
