// Dispatch called directly on a runtime: the kind table and the default answers (not
// implemented, not wired, unavailable, acknowledged), registered handlers, and the
// handlers the executable registers: restart and reboot timers (injected exit and runner),
// configuration pushes with the relay-URL and patch-policy sections, log level.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "intake_fake_link.hpp"
#include "intake_support.hpp"
#include "rmm_base/log.hpp"
#include "rmm_commands/agent_control.hpp"
#include "rmm_commands/config_push.hpp"
#include "rmm_commands/dispatch.hpp"
#include "rmm_nats_transport/relay_url_push.hpp"
#include "rmm_patching/policy_push.hpp"

namespace {

using namespace intake_test;
using namespace std::chrono_literals;
using rp::ReplyStatus;

class Dispatch : public ::testing::Test {
  protected:
    void SetUp() override {
        auto made = rt::Runtime::create({.worker_threads = 2, .blocking_threads = 2});
        ASSERT_TRUE(made);
        runtime_ = std::move(*made);
        dir_ = make_temp_dir();
        relay_url_file_ = dir_ / "etc" / "nats-relay-url.txt";
        patch_policy_file_ = dir_ / "etc" / "patch-policy.json";
        control_.timer_second = 1ms;
        control_.log_ttl_second = 1ms;
    }
    void TearDown() override {
        runtime_.reset();
        std::filesystem::remove_all(dir_);
    }

    // The executable's registrations (with the fixture's options and files), then `extra_`.
    api::HandlerRegistry registry() const {
        api::HandlerRegistry r;
        commands::register_agent_control(r, control_);
        commands::register_config_push(
            r, {rmm_nats_transport::relay_url::config_push_section(relay_url_file_),
                rmm_patching::policy_push_section(patch_policy_file_)});
        if (extra_) extra_(r);
        return r;
    }

    rp::CommandReply dispatch(std::optional<rp::command_envelope::Command> cmd,
                              std::string cid = "c-1") {
        rp::CommandEnvelope env;
        env.correlation_id = std::move(cid);
        env.command = std::move(cmd);
        const api::HandlerRegistry handlers = registry();
        auto body = [this, &env, &handlers]() -> boost::asio::awaitable<rp::CommandReply> {
            auto ex = co_await boost::asio::this_coro::executor;
            api::CommandContext ctx{env, ex, *link_, subjects_, api::system_time()};
            auto r = co_await commands::dispatch_command(handlers, ctx);
            co_return r;
        };
        return runtime_->block_on(body());
    }

    static void expect_completed(const rp::CommandReply& r) {
        EXPECT_EQ(r.status, static_cast<std::int32_t>(ReplyStatus::Completed));
        EXPECT_TRUE(r.error_code.empty());
        EXPECT_TRUE(r.result_json.empty());
        EXPECT_FALSE(r.retryable);
    }

    std::unique_ptr<rt::Runtime> runtime_;
    std::shared_ptr<FakeLink> link_ = std::make_shared<FakeLink>();
    const api::Subjects subjects_{kTenant, kAgent};
    std::filesystem::path dir_;
    std::filesystem::path relay_url_file_;
    std::filesystem::path patch_policy_file_;
    commands::AgentControlOptions control_;
    std::function<void(api::HandlerRegistry&)> extra_;
};

// Builds a default command of the kind at variant index I when its tag matches.
template <std::size_t I = 0>
std::optional<rp::command_envelope::Command> command_of(std::uint32_t tag) {
    using V = rp::command_envelope::Command;
    if constexpr (I < std::variant_size_v<V>) {
        if (rp::command_envelope::CommandOneOf::kMembers[I].tag == tag)
            return V(std::in_place_index<I>);
        return command_of<I + 1>(tag);
    } else {
        return std::nullopt;
    }
}

TEST_F(Dispatch, TableHasEveryKindAndAnswersTheNotImplementedOnes) {
    const auto& table = commands::kind_table();
    ASSERT_EQ(table.size(), 52U);
    EXPECT_EQ(table.back().label, "cmd_empty");
    std::map<commands::DefaultAnswer, std::set<std::uint32_t>> by_answer;
    for (const auto& k : table)
        if (k.tag != 0) by_answer[k.answer].insert(k.tag);
    EXPECT_EQ(by_answer[commands::DefaultAnswer::NotImplemented],
              (std::set<std::uint32_t>{105, 200, 201, 604, 605, 606, 607, 608, 700, 1100, 1101,
                                       1200, 1600}));
    EXPECT_EQ(by_answer[commands::DefaultAnswer::Unavailable],
              (std::set<std::uint32_t>{300, 301, 302, 303, 900, 901, 902}));
    EXPECT_EQ(by_answer[commands::DefaultAnswer::Acknowledged],
              (std::set<std::uint32_t>{602, 603, 800}));
    EXPECT_EQ(by_answer[commands::DefaultAnswer::NotWired].size(), 51U - 13U - 7U - 3U);
    EXPECT_TRUE(by_answer[commands::DefaultAnswer::NotWired].count(100));
    EXPECT_TRUE(by_answer[commands::DefaultAnswer::NotWired].count(103));

    for (const auto& k : table) {
        if (k.answer != commands::DefaultAnswer::NotImplemented) continue;
        SCOPED_TRACE(std::string(k.label));
        const auto r = dispatch(k.tag == 0 ? std::nullopt : command_of(k.tag));
        EXPECT_EQ(r.status, static_cast<std::int32_t>(ReplyStatus::Rejected));
        EXPECT_EQ(r.error_code, "COMMAND_NOT_IMPLEMENTED");
        EXPECT_EQ(r.error_message,
                  "agent dispatcher for " + std::string(k.label) + " not wired yet");
        EXPECT_EQ(r.correlation_id, "c-1");
        EXPECT_FALSE(r.retryable);
    }
}

TEST_F(Dispatch, KindsOfOtherModulesAnswerAsAbsentUntilSupplied) {
    struct Case {
        std::uint32_t tag;
        std::string code;
        std::string message;
    } cases[] = {
        {300, "TERMINAL_NOT_AVAILABLE", "terminal manager not wired in this build"},
        {302, "TERMINAL_NOT_AVAILABLE", "terminal manager not wired"},
        {901, "SYSTEMD_UNAVAILABLE",
         "system D-Bus not reachable from agent — service control disabled"},
        {601, "COMMAND_NOT_IMPLEMENTED", "agent dispatcher for cmd_patch_install not wired yet"},
        {1001, "COMMAND_NOT_IMPLEMENTED", "agent dispatcher for cmd_firewall_apply not wired yet"},
        {1800, "COMMAND_NOT_IMPLEMENTED", "agent dispatcher for cmd_compliance_scan not wired yet"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        const auto r = dispatch(command_of(c.tag));
        EXPECT_EQ(r.status, static_cast<std::int32_t>(ReplyStatus::Rejected));
        EXPECT_EQ(r.error_code, c.code);
        EXPECT_EQ(r.error_message, c.message);
    }
    // A registered handler replaces the default answer.
    extra_ = [](api::HandlerRegistry& r) {
        r.on<rp::PatchInstallCommand>(
            [](api::CommandContext& ctx,
               const rp::PatchInstallCommand&) -> boost::asio::awaitable<rp::CommandReply> {
                co_return api::build_completed_reply_with_result(ctx.correlation_id(),
                                                                 R"({"installed":0})");
            });
    };
    EXPECT_EQ(dispatch(command_of(601)).result_json, R"({"installed":0})");
}

TEST_F(Dispatch, RestartEndsTheProcessThroughTheExitFunctionAfterTheGraceDelay) {
    std::promise<int> exited;
    auto fut = exited.get_future();
    control_.exit_process = [&](int code) { exited.set_value(code); };
    rmm_base::log::ScopedCapture capture;
    expect_completed(dispatch(rp::RestartCommand{.reason = "ops", .grace_period_s = 0}));
    ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(fut.get(), 0);
    const auto scheduled = capture.with_event("nats.cmd.restart.scheduled");
    ASSERT_EQ(scheduled.size(), 1U);
    EXPECT_EQ(scheduled[0].field("reason"), "ops");
    EXPECT_EQ(capture.with_event("nats.cmd.restart.exec").size(), 1U);
}

TEST_F(Dispatch, GracePeriodIsCappedAtAnHour) {
    // 100000 s counts as 3600 + 3 timer seconds: with a 100 us second that is 0.36 s, not 10 s.
    control_.timer_second = 100us;
    std::promise<int> exited;
    auto fut = exited.get_future();
    control_.exit_process = [&](int code) { exited.set_value(code); };
    expect_completed(dispatch(rp::RestartCommand{.reason = "", .grace_period_s = 100000}));
    EXPECT_EQ(fut.wait_for(8s), std::future_status::ready);
}

TEST_F(Dispatch, RebootFallsBackToRebootWhenSystemctlCannotStart) {
    std::mutex mu;
    std::vector<std::string> ran;
    std::promise<void> done;
    control_.run_command =
        [&](const std::string& program,
            const std::vector<std::string>& args) -> tl::expected<void, std::string> {
        std::lock_guard lk(mu);
        std::string line = program;
        for (const auto& a : args) line += " " + a;
        ran.push_back(line);
        if (program == "systemctl")
            return tl::make_unexpected(std::string("No such file or directory (os error 2)"));
        done.set_value();
        return {};
    };
    rmm_base::log::ScopedCapture capture;
    expect_completed(dispatch(rp::HostRebootCommand{.grace_period_s = 0, .reason = "kernel"}));
    ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
    std::lock_guard lk(mu);
    EXPECT_EQ(ran, (std::vector<std::string>{"systemctl reboot --no-wall", "reboot"}));
    EXPECT_EQ(capture.with_event("nats.cmd.host_reboot.spawn_err").size(), 1U);
}

TEST_F(Dispatch, ConfigPushStoresARelayUrlOrAPatchPolicy) {
    auto push = [&](std::string json) {
        return dispatch(
            rp::ConfigPushCommand{.config_json = std::move(json), .config_version = "1"});
    };

    auto bad = push(R"({"type":"nats_relay_url_update","natsRelayUrl":"ws://10.0.0.1/nats"})");
    EXPECT_EQ(bad.status, static_cast<std::int32_t>(ReplyStatus::Failed));
    EXPECT_EQ(bad.error_code, "CONFIG_PUSH_FAILED");
    EXPECT_TRUE(bad.retryable);
    EXPECT_EQ(
        bad.error_message,
        "relay url: refusing plaintext ws:// to a non-loopback host (production requires wss://)");
    auto missing = push(R"({"type":"nats_relay_url_update","natsRelayUrl":5})");
    EXPECT_EQ(missing.error_message, "nats_relay_url_update: missing natsRelayUrl");
    EXPECT_FALSE(std::filesystem::exists(relay_url_file_));

    // Neither a relay URL nor a policy: completed, nothing written.
    expect_completed(push(R"({"type":"other","x":1})"));
    expect_completed(push("not json"));
    EXPECT_FALSE(std::filesystem::exists(patch_policy_file_));

    expect_completed(
        push(R"({"type":"nats_relay_url_update","natsRelayUrl":"wss://relay.test.invalid/nats"})"));
    EXPECT_EQ(read_text(relay_url_file_), "wss://relay.test.invalid/nats");
    EXPECT_FALSE(std::filesystem::exists(patch_policy_file_));

    const std::string policy =
        R"({"patchPolicy":{"enabled":false,"approvalMode":"manual"},"other":1})";
    expect_completed(push(policy));
    EXPECT_EQ(read_text(patch_policy_file_), policy);

    // A policy file that cannot be written is a failed push and leaves nothing behind.
    patch_policy_file_ = dir_ / "etc" / "nats-relay-url.txt" / "patch-policy.json";
    auto unwritable = push(policy);
    EXPECT_EQ(unwritable.error_code, "CONFIG_PUSH_FAILED");
    EXPECT_EQ(unwritable.error_message.rfind("patch policy: mkdir ", 0), 0U)
        << unwritable.error_message;
}

TEST_F(Dispatch, SetLogLevelAcceptsKnownLevelsOnly) {
    rmm_base::log::Setup setup;
    setup.veltrane_log = "info";
    setup.sink = [](std::string_view) {};
    ASSERT_TRUE(rmm_base::log::try_init(std::move(setup)));
    expect_completed(dispatch(rp::SetLogLevelCommand{.level = "debug", .ttl_seconds = 1000}));
    EXPECT_TRUE(rmm_base::log::enabled(rmm_base::log::Level::Debug, "rmm_commands::agent_control"));
    const auto r = dispatch(rp::SetLogLevelCommand{.level = "verbose", .ttl_seconds = 60});
    EXPECT_EQ(r.status, static_cast<std::int32_t>(ReplyStatus::Failed));
    EXPECT_EQ(r.error_code, "INVALID_LOG_LEVEL");
    EXPECT_TRUE(r.retryable);
    EXPECT_EQ(
        r.error_message,
        R"(invalid level 'verbose' (expected one of ["trace", "debug", "info", "warn", "error"]))");
    // The time limit (1000 seconds of 1 ms) brings the boot filter back.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (rmm_base::log::enabled(rmm_base::log::Level::Debug, "rmm_commands::agent_control") &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(
        rmm_base::log::enabled(rmm_base::log::Level::Debug, "rmm_commands::agent_control"));
    rmm_base::log::reset_for_tests();
}

TEST_F(Dispatch, PollScriptsAndPatchDecisionsAreAcknowledged) {
    rmm_base::log::ScopedCapture capture;
    expect_completed(dispatch(rp::PollScriptsCommand{}));
    EXPECT_EQ(capture.with_event("nats.cmd.poll_scripts.no_executor").size(), 1U);

    expect_completed(dispatch(rp::PatchApproveCommand{.kbs = {"openssl"}}));
    expect_completed(dispatch(rp::PatchCancelCommand{.reason = "window closed"}));
    EXPECT_EQ(capture.with_event("nats.cmd.patch.approve.ack").size(), 1U);
    EXPECT_EQ(capture.with_event("nats.cmd.patch.cancel.ack").size(), 1U);
}

}  // namespace
