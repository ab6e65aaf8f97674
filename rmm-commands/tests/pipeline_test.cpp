// The command loop over an in-process link: registered handlers and the default answers,
// the crash guard and its replay, publish retry, resubscription backoff and cancellation.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "intake_fake_link.hpp"
#include "intake_support.hpp"
#include "rmm_base/log.hpp"

namespace {

using namespace intake_test;
using namespace std::chrono_literals;
using rp::ReplyStatus;

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return pred();
}

rmm_nats_transport::Message message(const rp::CommandEnvelope& env,
                                    std::optional<std::string> reply = std::nullopt) {
    const std::string bytes = encode(env);
    return {cmd_subject(), std::move(reply), {bytes.begin(), bytes.end()}};
}

rp::CommandReply reply_of(const FakeLink::Published& p) {
    return decode_reply(std::string(p.payload.begin(), p.payload.end()));
}

class LoopOverFake : public ::testing::Test {
  protected:
    void SetUp() override {
        auto made = rt::Runtime::create({.worker_threads = 2, .blocking_threads = 2});
        ASSERT_TRUE(made);
        runtime_ = std::move(*made);
        link_ = std::make_shared<FakeLink>();
    }
    void TearDown() override {
        token_.cancel();
        if (loop_.valid()) {
            auto join = [this]() -> boost::asio::awaitable<bool> {
                const bool done = co_await loop_.join_for(5s);
                co_return done;
            };
            EXPECT_TRUE(runtime_->block_on(join()));
        }
    }
    void start(commands::LoopConfig config, api::HandlerRegistry registry) {
        config.tenant_id = kTenant;
        config.agent_id = kAgent;
        config.reply_retry_delay = 10ms;
        loop_ = rt::spawn(
            runtime_->executor(),
            commands::run_command_loop(std::move(config), link_, std::move(registry), token_));
    }
    void send(rmm_nats_transport::Message m) { ASSERT_TRUE(link_->current.try_send(std::move(m))); }
    bool wait_published(std::size_t n) {
        return eventually([&] { return link_->published().size() >= n; });
    }
    bool loop_ended_within(std::chrono::milliseconds d) {
        auto join = [this, d]() -> boost::asio::awaitable<bool> {
            const bool done = co_await loop_.join_for(d);
            co_return done;
        };
        return runtime_->block_on(join());
    }

    std::unique_ptr<rt::Runtime> runtime_;
    std::shared_ptr<FakeLink> link_;
    rt::CancellationToken token_;
    rt::TaskHandle<tl::expected<void, commands::NatsTransportError>> loop_;
};

// A registered handler answers its kind with the loop's context: its command, the link as
// the event publisher, the agent's subjects and the loop's clock; kinds without a handler
// keep their default answer, and the handler's reply is replayed to a duplicate.
TEST_F(LoopOverFake, RegisteredHandlerAnswersItsKind) {
    rmm_agent_api::ManualClock clock;
    clock.set_unix_seconds(1'800'000'000);
    auto runs = std::make_shared<std::atomic<int>>(0);
    api::HandlerRegistry registry;
    registry.on<rp::PatchInstallCommand>(
        [runs](api::CommandContext& ctx,
               const rp::PatchInstallCommand& cmd) -> boost::asio::awaitable<rp::CommandReply> {
            runs->fetch_add(1);
            const std::string note = "{\"kbs\":" + std::to_string(cmd.kbs.size()) +
                                     ",\"now\":" + std::to_string(ctx.clock.unix_seconds()) + "}";
            auto sent = ctx.publisher.publish(ctx.subjects.event("patch.progress"), {1, 2, 3});
            auto published = co_await std::move(sent);
            if (!published) throw std::runtime_error(published.error().to_string());
            co_return api::build_completed_reply_with_result(ctx.correlation_id(), note);
        });
    commands::LoopConfig config;
    config.clock = clock;
    start(config, std::move(registry));

    send(
        message(envelope("p-1", "c-install", rp::PatchInstallCommand{.kbs = {"openssl", "curl"}})));
    send(message(envelope("p-1", "c-install-again", rp::PatchInstallCommand{})));
    send(message(envelope("", "c-scan", rp::PatchScanCommand{})));
    ASSERT_TRUE(wait_published(4));
    const auto pub = link_->published();
    EXPECT_EQ(pub[0].subject, "tenant.t1.agent.a1.event.patch.progress");
    EXPECT_EQ(pub[0].payload, (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(pub[1].subject, "tenant.t1.agent.a1.reply.c-install");
    const auto done = reply_of(pub[1]);
    EXPECT_EQ(done.status, static_cast<std::int32_t>(ReplyStatus::Completed));
    EXPECT_EQ(done.result_json, R"({"kbs":2,"now":1800000000})");
    const auto replay = reply_of(pub[2]);
    EXPECT_EQ(replay.correlation_id, "c-install-again");
    EXPECT_EQ(replay.result_json, done.result_json);
    EXPECT_EQ(runs->load(), 1);
    const auto scan = reply_of(pub[3]);
    EXPECT_EQ(scan.error_code, "COMMAND_NOT_IMPLEMENTED");
    EXPECT_EQ(scan.error_message, "agent dispatcher for cmd_patch_scan not wired yet");
}

// With nothing registered, every kind keeps the command plane's default answer.
TEST_F(LoopOverFake, KindsWithoutHandlerAnswerByDefault) {
    rmm_base::log::ScopedCapture capture;
    struct Row {
        rp::command_envelope::Command cmd;
        ReplyStatus status;
        std::string code;
        std::string message;
    };
    const std::string not_wired = "COMMAND_NOT_IMPLEMENTED";
    rp::UpdateCommand update;
    update.version = "9.9.9";
    rp::ConfigPushCommand push;
    push.config_json = "{}";
    const std::vector<Row> rows = {
        {rp::ForceUpdateCommand{}, ReplyStatus::Rejected, not_wired,
         "agent dispatcher for cmd_force_update not wired yet"},
        {rp::CmdAdOp{}, ReplyStatus::Rejected, not_wired,
         "agent dispatcher for cmd_ad_op not wired yet"},
        {rp::OpenTerminalCommand{}, ReplyStatus::Rejected, "TERMINAL_NOT_AVAILABLE",
         "terminal manager not wired in this build"},
        {rp::TerminalCloseCommand{}, ReplyStatus::Rejected, "TERMINAL_NOT_AVAILABLE",
         "terminal manager not wired"},
        {rp::ServiceRestartCommand{}, ReplyStatus::Rejected, "SYSTEMD_UNAVAILABLE",
         "system D-Bus not reachable from agent — service control disabled"},
        {rp::PollScriptsCommand{}, ReplyStatus::Completed, "", ""},
        {rp::PatchCancelCommand{}, ReplyStatus::Completed, "", ""},
        {update, ReplyStatus::Rejected, not_wired, "agent dispatcher for cmd_update not wired yet"},
        {push, ReplyStatus::Rejected, not_wired,
         "agent dispatcher for cmd_config_push not wired yet"},
        {rp::CmdComplianceScan{}, ReplyStatus::Rejected, not_wired,
         "agent dispatcher for cmd_compliance_scan not wired yet"},
    };
    start({}, {});
    for (std::size_t i = 0; i < rows.size(); ++i)
        send(message(envelope("", "c-" + std::to_string(i), rows[i].cmd)));
    ASSERT_TRUE(wait_published(rows.size()));
    const auto pub = link_->published();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rp::command_envelope::label(rows[i].cmd));
        const auto r = reply_of(pub[i]);
        EXPECT_EQ(r.correlation_id, "c-" + std::to_string(i));
        EXPECT_EQ(r.status, static_cast<std::int32_t>(rows[i].status));
        EXPECT_EQ(r.error_code, rows[i].code);
        EXPECT_EQ(r.error_message, rows[i].message);
        EXPECT_TRUE(r.result_json.empty());
    }
    const auto polled = capture.with_event("nats.cmd.poll_scripts.no_executor");
    ASSERT_EQ(polled.size(), 1U);
    EXPECT_EQ(polled[0].field("correlation_id"), "c-5");
    EXPECT_EQ(capture.with_event("nats.cmd.patch.cancel.ack").size(), 1U);
}

TEST_F(LoopOverFake, HandlerCrashIsRejectedAndReplayedToDuplicates) {
    rmm_base::log::ScopedCapture capture;
    auto runs = std::make_shared<std::atomic<int>>(0);
    api::HandlerRegistry registry;
    registry.on<rp::PatchApproveCommand>(
        [runs](api::CommandContext&,
               const rp::PatchApproveCommand&) -> boost::asio::awaitable<rp::CommandReply> {
            runs->fetch_add(1);
            throw std::runtime_error("approval exploded");
            co_return rp::CommandReply{};
        });
    registry.on<rp::PatchCancelCommand>(
        [](api::CommandContext&,
           const rp::PatchCancelCommand&) -> boost::asio::awaitable<rp::CommandReply> {
            throw 42;
            co_return rp::CommandReply{};
        });
    auto progress = std::make_shared<std::atomic<std::uint64_t>>(0);
    commands::LoopConfig config;
    config.progress = progress;
    start(config, std::move(registry));

    send(message(envelope("dup", "c-1", rp::PatchApproveCommand{})));
    send(message(envelope("dup", "c-2", rp::PatchApproveCommand{})));
    send(message(envelope("", "c-3", rp::PatchCancelCommand{})));
    // Empty ids are never treated as duplicates.
    send(message(envelope("", "c-4", rp::PollScriptsCommand{})));
    send(message(envelope("", "c-5", rp::PollScriptsCommand{})));
    ASSERT_TRUE(wait_published(5));
    const auto pub = link_->published();
    const auto r1 = reply_of(pub[0]);
    const auto r2 = reply_of(pub[1]);
    const auto r3 = reply_of(pub[2]);
    EXPECT_EQ(r1.status, static_cast<std::int32_t>(ReplyStatus::Rejected));
    EXPECT_EQ(r1.error_code, "HANDLER_PANIC");
    EXPECT_EQ(r1.error_message, "approval exploded");
    EXPECT_FALSE(r1.retryable);
    EXPECT_EQ(r2.correlation_id, "c-2");
    EXPECT_EQ(r2.status, r1.status);
    EXPECT_EQ(r2.error_code, r1.error_code);
    EXPECT_EQ(r2.error_message, r1.error_message);
    EXPECT_EQ(pub[1].subject, "tenant.t1.agent.a1.reply.c-2");
    EXPECT_EQ(runs->load(), 1);
    EXPECT_EQ(r3.error_message, "handler panicked");
    EXPECT_EQ(reply_of(pub[3]).status, static_cast<std::int32_t>(ReplyStatus::Completed));
    EXPECT_EQ(reply_of(pub[4]).status, static_cast<std::int32_t>(ReplyStatus::Completed));
    EXPECT_EQ(progress->load(), 5U);
    EXPECT_EQ(capture.with_event("nats.cmd.dispatch_panic").size(), 2U);
    EXPECT_EQ(capture.with_event("nats.cmd.duplicate_replay").size(), 1U);
}

TEST_F(LoopOverFake, UndecodableAndBadCorrelationIdsGetNoReply) {
    rmm_base::log::ScopedCapture capture;
    auto progress = std::make_shared<std::atomic<std::uint64_t>>(0);
    commands::LoopConfig config;
    config.progress = progress;
    start(config, {});
    send({cmd_subject(), std::nullopt, {0xff, 0xff, 0xff}});
    for (const std::string& bad :
         {std::string(), std::string(65, 'a'), std::string("a.b"), std::string("a_b")}) {
        send(message(envelope("", bad, rp::PollScriptsCommand{})));
    }
    send(message(envelope("", std::string(64, 'Z'), rp::PollScriptsCommand{}),
                 std::string("_INBOX.own")));
    ASSERT_TRUE(wait_published(1));
    const auto pub = link_->published();
    ASSERT_EQ(pub.size(), 1U);
    EXPECT_EQ(pub[0].subject, "_INBOX.own");
    EXPECT_EQ(progress->load(), 5U);  // decoded commands only
    EXPECT_EQ(capture.with_event("nats.cmd.protobuf_decode_err").size(), 1U);
    EXPECT_EQ(capture.with_event("nats.cmd.correlation_id_invalid").size(), 4U);
}

TEST_F(LoopOverFake, ReplyPublishIsRetriedOnceWithTheSameBytes) {
    rmm_base::log::ScopedCapture capture;
    start({}, {});
    link_->fail_publishes(1);
    send(message(envelope("", "c-1", rp::PollScriptsCommand{})));
    ASSERT_TRUE(wait_published(2));
    auto pub = link_->published();
    EXPECT_EQ(pub[0].payload, pub[1].payload);
    EXPECT_EQ(pub[0].subject, pub[1].subject);
    EXPECT_EQ(capture.with_event("nats.cmd.reply_publish_err").size(), 1U);
    // Logged once the second attempt has returned, which may be after the fake recorded it.
    EXPECT_TRUE(eventually(
        [&] { return capture.with_event("nats.cmd.reply_publish_retry_ok").size() == 1U; }));

    // Both attempts fail: the reply is lost and the loop goes on with the next command.
    link_->fail_publishes(2);
    send(message(envelope("", "c-2", rp::PollScriptsCommand{})));
    send(message(envelope("", "c-3", rp::PollScriptsCommand{})));
    ASSERT_TRUE(wait_published(5));
    pub = link_->published();
    EXPECT_EQ(reply_of(pub[4]).correlation_id, "c-3");
    EXPECT_EQ(capture.with_event("nats.cmd.reply_publish_failed").size(), 1U);
}

TEST_F(LoopOverFake, ResubscribesWithDoublingBackoffAfterTheStreamEnds) {
    rmm_base::log::ScopedCapture capture;
    commands::LoopConfig config;
    config.resubscribe_initial_backoff = 20ms;
    config.resubscribe_max_backoff = 50ms;
    config.resubscribe_pause = 5ms;
    start(config, {});
    ASSERT_TRUE(eventually([&] { return link_->subscribe_times().size() == 1; }));
    link_->fail_subscribes(4);
    auto old = link_->current;
    link_->current = rt::Channel<rmm_nats_transport::Message>(1024);
    old.close();
    ASSERT_TRUE(eventually([&] { return link_->subscribe_times().size() == 6; }));
    const auto t = link_->subscribe_times();
    // Attempts 2..6: at once, then after 20, 40, 50 (capped) and 50 ms.
    const std::chrono::milliseconds waits[] = {20ms, 40ms, 50ms, 50ms};
    for (int i = 0; i < 4; ++i)
        EXPECT_GE(t[static_cast<std::size_t>(i) + 2] - t[static_cast<std::size_t>(i) + 1],
                  waits[i]);
    EXPECT_EQ(capture.with_event("nats.cmd.subscription_dropped").size(), 1U);
    EXPECT_EQ(capture.with_event("nats.cmd.resubscribe_err").size(), 4U);
    ASSERT_TRUE(
        eventually([&] { return capture.with_event("nats.cmd.resubscribed").size() == 1; }));
    send(message(envelope("", "after", rp::PollScriptsCommand{})));
    ASSERT_TRUE(wait_published(1));
    EXPECT_EQ(reply_of(link_->published()[0]).correlation_id, "after");
}

TEST_F(LoopOverFake, CancellationDuringBackoffEndsTheLoopAtOnce) {
    commands::LoopConfig config;
    config.resubscribe_initial_backoff = 60s;
    start(config, {});
    ASSERT_TRUE(eventually([&] { return link_->subscribe_times().size() == 1; }));
    link_->fail_subscribes(100);
    link_->current.close();
    ASSERT_TRUE(eventually([&] { return link_->subscribe_times().size() == 2; }));
    token_.cancel();
    EXPECT_TRUE(loop_ended_within(30s));  // far below the 60 s backoff
}

TEST_F(LoopOverFake, FirstSubscribeFailureEndsTheTaskWithTheError) {
    link_->fail_subscribes(1);
    start({}, {});
    auto join = [this]()
        -> boost::asio::awaitable<
            tl::expected<tl::expected<void, commands::NatsTransportError>, rt::JoinError>> {
        auto r = co_await loop_.join();
        co_return r;
    };
    auto r = runtime_->block_on(join());
    loop_ = {};
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error().kind(), commands::NatsTransportError::Kind::Subscribe);
}

TEST_F(LoopOverFake, TargetCheckAdvisorySignaturesAndEmptyCommand) {
    rmm_base::log::ScopedCapture capture;
    const auto key = rmm_testing::CommandSigningKey::generate();
    const auto other = rmm_testing::CommandSigningKey::generate();
    commands::LoopConfig config;
    config.pinned_key = key.public_key_bytes();
    config.enforce = false;
    start(config, {});
    auto raw = [](const std::string& bytes) {
        return rmm_nats_transport::Message{
            cmd_subject(), std::nullopt, {bytes.begin(), bytes.end()}};
    };
    auto anywhere = envelope("", "c-any", rp::PollScriptsCommand{});
    anywhere.tenant_id.clear();
    anywhere.agent_id.clear();
    auto other_agent = envelope("same-id", "c-agent", rp::PollScriptsCommand{});
    other_agent.agent_id = "a2";
    send(message(anywhere));  // unsigned: accepted, no advisory
    send(
        raw(rmm_testing::sign_envelope(encode(other_agent), key)));  // valid signature, wrong agent
    send(message(
        envelope("same-id", "c-retry", rp::PollScriptsCommand{})));  // same id, now addressed to us
    send(raw(rmm_testing::sign_envelope(encode(envelope("", "c-bad", rp::PollScriptsCommand{})),
                                        other)));
    rp::CommandEnvelope empty = envelope("", "c-empty", rp::PollScriptsCommand{});
    empty.command.reset();
    send(message(empty));
    ASSERT_TRUE(wait_published(5));
    const auto pub = link_->published();
    EXPECT_EQ(reply_of(pub[0]).status, static_cast<std::int32_t>(ReplyStatus::Completed));
    EXPECT_EQ(reply_of(pub[1]).error_code, "WRONG_TARGET");
    EXPECT_EQ(reply_of(pub[2]).status, static_cast<std::int32_t>(ReplyStatus::Completed));
    EXPECT_EQ(reply_of(pub[3]).status, static_cast<std::int32_t>(ReplyStatus::Completed));
    EXPECT_EQ(reply_of(pub[4]).error_code, "COMMAND_NOT_IMPLEMENTED");
    EXPECT_EQ(reply_of(pub[4]).error_message, "agent dispatcher for cmd_empty not wired yet");
    const auto advisory = capture.with_event("nats.cmd.signature_invalid_advisory");
    ASSERT_EQ(advisory.size(), 1U);
    EXPECT_EQ(advisory[0].field("correlation_id"), "c-bad");
    EXPECT_EQ(advisory[0].field("coverage"), "invalid");
    const auto wrong = capture.with_event("nats.cmd.wrong_target");
    ASSERT_EQ(wrong.size(), 1U);
    EXPECT_EQ(wrong[0].field("env_agent"), "a2");
}

// A clock that reads before 1970 counts as 0: a command that expired before 1970 is answered
// as expired, and a command's de-duplication window runs from 0 for 300 s, however far the
// clock moves while it still reads before 1970.
TEST_F(LoopOverFake, ClockBeforeEpochCountsAsZero) {
    rmm_agent_api::ManualClock clock;
    clock.set_unix_seconds(-1000);
    auto runs = std::make_shared<std::atomic<int>>(0);
    api::HandlerRegistry registry;
    registry.on<rp::PatchInstallCommand>(
        [runs](api::CommandContext& ctx,
               const rp::PatchInstallCommand&) -> boost::asio::awaitable<rp::CommandReply> {
            runs->fetch_add(1);
            co_return api::build_completed_reply_with_result(ctx.correlation_id(), "{}");
        });
    commands::LoopConfig config;
    config.clock = clock;
    start(config, std::move(registry));

    auto stale = envelope("e-1", "c-stale", rp::PatchInstallCommand{});
    stale.expires_at = rp::Timestamp{-10, 0};
    send(message(stale));
    send(message(envelope("d-1", "c-first", rp::PatchInstallCommand{})));
    ASSERT_TRUE(wait_published(2));
    clock.set_unix_seconds(-500);
    send(message(envelope("d-1", "c-again", rp::PatchInstallCommand{})));
    ASSERT_TRUE(wait_published(3));

    const auto pub = link_->published();
    const auto expired = reply_of(pub[0]);
    EXPECT_EQ(expired.status, static_cast<std::int32_t>(ReplyStatus::Expired));
    EXPECT_EQ(expired.error_code, "EXPIRED");
    EXPECT_EQ(reply_of(pub[1]).status, static_cast<std::int32_t>(ReplyStatus::Completed));
    const auto again = reply_of(pub[2]);
    EXPECT_EQ(again.correlation_id, "c-again");
    EXPECT_EQ(again.status, static_cast<std::int32_t>(ReplyStatus::Completed));
    EXPECT_EQ(runs->load(), 1);  // the second copy was a duplicate, not run again
}

}  // namespace
