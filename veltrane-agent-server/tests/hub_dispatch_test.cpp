// The dispatch hub's own cases, called directly on a runtime: the kind table, the
// not-implemented and absent-module replies, self-update gating, restart and reboot
// timers (injected exit and runner), configuration pushes, log level, script nudge.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "intake_fake_link.hpp"
#include "intake_support.hpp"
#include "rmm_base/log.hpp"

namespace {

using namespace intake_test;
using namespace std::chrono_literals;
using rp::ReplyStatus;

std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class Hub : public ::testing::Test {
protected:
    void SetUp() override {
        auto made = rt::Runtime::create({.worker_threads = 2, .blocking_threads = 2});
        ASSERT_TRUE(made);
        runtime_ = std::move(*made);
        dir_ = make_temp_dir();
        deps_.relay_url_file = dir_ / "etc" / "nats-relay-url.txt";
        deps_.patch_policy_file = dir_ / "etc" / "patch-policy.json";
        deps_.timer_second = 1ms;
        deps_.log_ttl_second = 1ms;
    }
    void TearDown() override {
        runtime_.reset();
        std::filesystem::remove_all(dir_);
    }

    rp::CommandReply dispatch(std::optional<rp::command_envelope::Command> cmd, std::string cid = "c-1") {
        rp::CommandEnvelope env;
        env.correlation_id = std::move(cid);
        env.command = std::move(cmd);
        auto body = [this, &env]() -> boost::asio::awaitable<rp::CommandReply> {
            auto ex = co_await boost::asio::this_coro::executor;
            hub::DispatchContext ctx{.nats = link_,
                                     .tenant_id = kTenant,
                                     .agent_id = kAgent,
                                     .deps = deps_,
                                     .envelope = env,
                                     .journal_tails = std::make_shared<hub::JournalTailRegistry>(),
                                     .revert_notices = std::nullopt,
                                     .executor = ex};
            auto r = co_await hub::dispatch_command(std::move(ctx));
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
    std::filesystem::path dir_;
    hub::HubDeps deps_;
};

// Builds a default command of the kind at variant index I when its tag matches.
template <std::size_t I = 0>
std::optional<rp::command_envelope::Command> command_of(std::uint32_t tag) {
    using V = rp::command_envelope::Command;
    if constexpr (I < std::variant_size_v<V>) {
        if (rp::command_envelope::CommandOneOf::kMembers[I].tag == tag) return V(std::in_place_index<I>);
        return command_of<I + 1>(tag);
    } else {
        return std::nullopt;
    }
}

TEST_F(Hub, TableHasEveryKindAndAnswersTheNotImplementedOnes) {
    const auto& table = hub::kind_table();
    ASSERT_EQ(table.size(), 52U);
    EXPECT_EQ(table.back().label, "cmd_empty");
    std::set<std::uint32_t> not_implemented;
    for (const auto& k : table)
        if (k.handling == hub::Handling::NotImplemented && k.tag != 0) not_implemented.insert(k.tag);
    EXPECT_EQ(not_implemented,
              (std::set<std::uint32_t>{105, 200, 201, 604, 605, 606, 607, 608, 700, 1100, 1101, 1200, 1600}));

    for (const auto& k : table) {
        if (k.handling != hub::Handling::NotImplemented) continue;
        SCOPED_TRACE(std::string(k.label));
        const auto r = dispatch(k.tag == 0 ? std::nullopt : command_of(k.tag));
        EXPECT_EQ(r.status, static_cast<std::int32_t>(ReplyStatus::Rejected));
        EXPECT_EQ(r.error_code, "COMMAND_NOT_IMPLEMENTED");
        EXPECT_EQ(r.error_message, "agent dispatcher for " + std::string(k.label) + " not wired yet");
        EXPECT_EQ(r.correlation_id, "c-1");
        EXPECT_FALSE(r.retryable);
    }
}

TEST_F(Hub, KindsOfOtherModulesAnswerAsAbsentUntilSupplied) {
    struct Case {
        std::uint32_t tag;
        std::string code;
        std::string message;
    } cases[] = {
        {300, "TERMINAL_NOT_AVAILABLE", "terminal manager not wired in this build"},
        {302, "TERMINAL_NOT_AVAILABLE", "terminal manager not wired"},
        {901, "SYSTEMD_UNAVAILABLE", "system D-Bus not reachable from agent — service control disabled"},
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
    // A supplied case replaces the entry.
    deps_.cases[601] = [](hub::DispatchContext& ctx) -> boost::asio::awaitable<rp::CommandReply> {
        co_return intake::build_completed_reply_with_result(ctx.envelope.correlation_id, R"({"installed":0})");
    };
    EXPECT_EQ(dispatch(command_of(601)).result_json, R"({"installed":0})");
}

rp::UpdateCommand update_cmd(std::string version, std::string update_id = {}) {
    rp::UpdateCommand c;
    c.version = std::move(version);
    c.update_id = std::move(update_id);
    return c;
}

TEST_F(Hub, UpdateIsGatedByVersionPolicyAndTheInProgressFlag) {
    std::vector<std::tuple<std::string, std::string, std::string>> started;
    auto in_progress = std::make_shared<std::atomic<bool>>(false);
    bool allow = true;
    deps_.running_version = "1.0.75";
    deps_.update = hub::UpdateGate{
        .in_progress = in_progress,
        .should_dispatch = [&](std::string_view, std::string_view) { return allow; },
        .start = [&](std::string t, std::string id, std::string cur) { started.emplace_back(t, id, cur); }};

    auto r = dispatch(update_cmd("  "));
    EXPECT_EQ(r.status, static_cast<std::int32_t>(ReplyStatus::Rejected));
    EXPECT_EQ(r.error_code, "UPDATE_NO_VERSION");
    EXPECT_EQ(r.error_message, "UpdateCommand.version is empty (the Linux apt auto-update needs a target version)");

    expect_completed(dispatch(update_cmd(" 1.0.75 ")));
    allow = false;
    expect_completed(dispatch(update_cmd("1.0.80")));
    EXPECT_TRUE(started.empty());

    allow = true;
    expect_completed(dispatch(update_cmd(" 1.0.80 ")));
    ASSERT_EQ(started.size(), 1U);
    EXPECT_EQ(started[0], std::make_tuple(std::string("1.0.80"), std::string("apt:1.0.80"), std::string("1.0.75")));
    EXPECT_TRUE(in_progress->load());
    // While the first update runs, a second command starts nothing.
    expect_completed(dispatch(update_cmd("1.0.81", "u-9")));
    EXPECT_EQ(started.size(), 1U);
    in_progress->store(false);
    expect_completed(dispatch(update_cmd("1.0.81", "u-9")));
    ASSERT_EQ(started.size(), 2U);
    EXPECT_EQ(std::get<1>(started[1]), "u-9");
}

TEST_F(Hub, RestartEndsTheProcessThroughTheExitFunctionAfterTheGraceDelay) {
    std::promise<int> exited;
    auto fut = exited.get_future();
    deps_.exit_process = [&](int code) { exited.set_value(code); };
    rmm_base::log::ScopedCapture capture;
    expect_completed(dispatch(rp::RestartCommand{.reason = "ops", .grace_period_s = 0}));
    ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(fut.get(), 0);
    const auto scheduled = capture.with_event("nats.cmd.restart.scheduled");
    ASSERT_EQ(scheduled.size(), 1U);
    EXPECT_EQ(scheduled[0].field("reason"), "ops");
    EXPECT_EQ(capture.with_event("nats.cmd.restart.exec").size(), 1U);
}

TEST_F(Hub, GracePeriodIsCappedAtAnHour) {
    // 100000 s counts as 3600 + 3 timer seconds: with a 100 us second that is 0.36 s, not 10 s.
    deps_.timer_second = 100us;
    std::promise<int> exited;
    auto fut = exited.get_future();
    deps_.exit_process = [&](int code) { exited.set_value(code); };
    expect_completed(dispatch(rp::RestartCommand{.reason = "", .grace_period_s = 100000}));
    EXPECT_EQ(fut.wait_for(8s), std::future_status::ready);
}

TEST_F(Hub, RebootFallsBackToRebootWhenSystemctlCannotStart) {
    std::mutex mu;
    std::vector<std::string> ran;
    std::promise<void> done;
    deps_.run_command = [&](const std::string& program,
                            const std::vector<std::string>& args) -> tl::expected<void, std::string> {
        std::lock_guard lk(mu);
        std::string line = program;
        for (const auto& a : args) line += " " + a;
        ran.push_back(line);
        if (program == "systemctl") return tl::make_unexpected(std::string("No such file or directory (os error 2)"));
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

TEST_F(Hub, ConfigPushStoresARelayUrlOrAPatchPolicy) {
    auto push = [&](std::string json) { return dispatch(rp::ConfigPushCommand{.config_json = std::move(json), .config_version = "1"}); };

    auto bad = push(R"({"type":"nats_relay_url_update","natsRelayUrl":"ws://10.0.0.1/nats"})");
    EXPECT_EQ(bad.status, static_cast<std::int32_t>(ReplyStatus::Failed));
    EXPECT_EQ(bad.error_code, "CONFIG_PUSH_FAILED");
    EXPECT_TRUE(bad.retryable);
    EXPECT_EQ(bad.error_message,
              "relay url: refusing plaintext ws:// to a non-loopback host (production requires wss://)");
    auto missing = push(R"({"type":"nats_relay_url_update","natsRelayUrl":5})");
    EXPECT_EQ(missing.error_message, "nats_relay_url_update: missing natsRelayUrl");
    EXPECT_FALSE(std::filesystem::exists(deps_.relay_url_file));

    // Neither a relay URL nor a policy: completed, nothing written.
    expect_completed(push(R"({"type":"other","x":1})"));
    expect_completed(push("not json"));
    EXPECT_FALSE(std::filesystem::exists(deps_.patch_policy_file));

    expect_completed(push(R"({"type":"nats_relay_url_update","natsRelayUrl":"wss://relay.test.invalid/nats"})"));
    EXPECT_EQ(read_text(deps_.relay_url_file), "wss://relay.test.invalid/nats");
    EXPECT_FALSE(std::filesystem::exists(deps_.patch_policy_file));

    const std::string policy = R"({"patchPolicy":{"enabled":false,"approvalMode":"manual"},"other":1})";
    expect_completed(push(policy));
    EXPECT_EQ(read_text(deps_.patch_policy_file), policy);

    // A policy file that cannot be written is a failed push and leaves nothing behind.
    deps_.patch_policy_file = dir_ / "etc" / "nats-relay-url.txt" / "patch-policy.json";
    auto unwritable = push(policy);
    EXPECT_EQ(unwritable.error_code, "CONFIG_PUSH_FAILED");
    EXPECT_EQ(unwritable.error_message.rfind("patch policy: mkdir ", 0), 0U) << unwritable.error_message;
}

TEST_F(Hub, SetLogLevelAcceptsKnownLevelsOnly) {
    rmm_base::log::Setup setup;
    setup.veltrane_log = "info";
    setup.sink = [](std::string_view) {};
    ASSERT_TRUE(rmm_base::log::try_init(std::move(setup)));
    expect_completed(dispatch(rp::SetLogLevelCommand{.level = "debug", .ttl_seconds = 1000}));
    EXPECT_TRUE(rmm_base::log::enabled(rmm_base::log::Level::Debug, "veltrane_agent_server::hub"));
    const auto r = dispatch(rp::SetLogLevelCommand{.level = "verbose", .ttl_seconds = 60});
    EXPECT_EQ(r.status, static_cast<std::int32_t>(ReplyStatus::Failed));
    EXPECT_EQ(r.error_code, "INVALID_LOG_LEVEL");
    EXPECT_TRUE(r.retryable);
    EXPECT_EQ(r.error_message, R"(invalid level 'verbose' (expected one of ["trace", "debug", "info", "warn", "error"]))");
    // The time limit (1000 seconds of 1 ms) brings the boot filter back.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (rmm_base::log::enabled(rmm_base::log::Level::Debug, "veltrane_agent_server::hub") &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(rmm_base::log::enabled(rmm_base::log::Level::Debug, "veltrane_agent_server::hub"));
    rmm_base::log::reset_for_tests();
}

TEST_F(Hub, PollScriptsNudgesTheScriptLoopAndAcksComplete) {
    rmm_base::log::ScopedCapture capture;
    expect_completed(dispatch(rp::PollScriptsCommand{}));
    EXPECT_EQ(capture.with_event("nats.cmd.poll_scripts.no_executor").size(), 1U);

    deps_.script_poll_nudge = std::make_shared<rt::Notify>();
    expect_completed(dispatch(rp::PollScriptsCommand{}));
    expect_completed(dispatch(rp::PollScriptsCommand{}));
    EXPECT_EQ(capture.with_event("nats.cmd.poll_scripts.nudge").size(), 2U);
    // One stored wake-up: the poll loop sees it at once.
    auto nudge = deps_.script_poll_nudge;
    auto waited = [nudge]() -> boost::asio::awaitable<bool> {
        auto r = co_await rt::timeout(nudge->notified(), 5s);
        co_return r.has_value();
    };
    EXPECT_TRUE(runtime_->block_on(waited()));

    expect_completed(dispatch(rp::PatchApproveCommand{.kbs = {"openssl"}}));
    expect_completed(dispatch(rp::PatchCancelCommand{.reason = "window closed"}));
    EXPECT_EQ(capture.with_event("nats.cmd.patch.approve.ack").size(), 1U);
    EXPECT_EQ(capture.with_event("nats.cmd.patch.cancel.ack").size(), 1U);
}

}  // namespace
