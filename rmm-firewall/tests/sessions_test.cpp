// Change sessions on a real iptables in private namespaces, with 1 s timers: expiry,
// manual revert, confirm, confirm and revert during the timer's restore, a failed persist, the same
// id twice, a new dispatch over the same directory (as after a restart: sessions keep their
// deadlines), overlapping sessions whose older one is restored after a newer one was
// confirmed, and the saved rules written again after such a restore.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <rmm_base/log.hpp>
#include <rmm_base/rt.hpp>
#include <rmm_base/rt/stepped_clock.hpp>
#include <rmm_base/rt/timer.hpp>
#include <rmm_testing/eventually.hpp>

#include "ns_support.hpp"
#include "platform_host.hpp"
#include "rmm_firewall/firewall_dispatch.hpp"

namespace fr = rmm_common::firewall;
namespace fw = rmm_platform_linux::security::firewall;
namespace rt = rmm_base::rt;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fr::FirewallAction;
using fr::FirewallChain;
using fr::FirewallProtocol;
using fwtest::sh;
using rmm_firewall::FirewallDispatch;
using rmm_firewall::FirewallRule;
using rmm_firewall::RevertNotice;
using rmm_firewall::RevertNoticeChannel;

namespace {

constexpr const char* kId = "0b6f3c2e-1a2b-4c3d-8e9f-0a1b2c3d4e5f";
constexpr const char* kA = "a0000000-1a2b-4c3d-8e9f-0a1b2c3d4e5f";
constexpr const char* kB = "b0000000-1a2b-4c3d-8e9f-0a1b2c3d4e5f";

// The system's runner; a restore (iptables-restore, or nft reading its standard input) may be
// held for a while, and says when it starts; the next one may be made to fail (exit 1,
// nothing run).
class SlowRestoreRunner final : public fw::FirewallRunner {
  public:
    std::atomic<bool> slow{false};
    std::atomic<bool> restoring{false};
    std::atomic<bool> fail_next{false};
    tl::expected<fw::FirewallCommandOutput, std::string> run(
        const fw::FirewallCommand& c) override {
        if ((c.program == "iptables-restore" || (c.program == "nft" && c.input)) && slow) {
            restoring = true;
            std::this_thread::sleep_for(1500ms);
        }
        if ((c.program == "iptables-restore" || (c.program == "nft" && c.input)) &&
            fail_next.exchange(false))
            return fw::FirewallCommandOutput{"", "", false};
        return fw::system_firewall_runner()->run(c);
    }
};

FirewallRule ssh_rule(std::string port = "22") {
    FirewallRule r;
    r.chain = FirewallChain::Input;
    r.action = FirewallAction::Allow;
    r.protocol = FirewallProtocol::Tcp;
    r.port = std::move(port);
    return r;
}

// The INPUT rules as `iptables -S INPUT` prints them, without the policy line.
std::string input_rules() {
    return sh("iptables -S INPUT | grep -v '^-P'");
}

class Sessions : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!fwtest::in_test_namespace()) {
            GTEST_SKIP() << fwtest::outside_namespace_reason();
        }
        auto runtime = rt::Runtime::create();
        ASSERT_TRUE(runtime);
        runtime_ = std::move(*runtime);
        dir_ = fs::path("/mnt") / "snapshots";
        fs::remove_all(dir_);
        sh("iptables -F; iptables -t nat -F; rm -rf /etc/iptables; "
           "iptables -A INPUT -s 192.0.2.7 -j DROP");
        before_ = fwtest::iptables_state();
        runner_ = std::make_shared<SlowRestoreRunner>();
        clock_.set(std::chrono::system_clock::now());
        dispatch_ = make_dispatch();
    }
    std::shared_ptr<FirewallDispatch> make_dispatch() {
        return FirewallDispatch::create(
            runtime_->executor(),
            {.snapshot_dir = dir_, .host = fwtest::platform_host(runner_), .time = time_},
            notices_);
    }
    template <class T>
    T run(boost::asio::awaitable<T> a) {
        return runtime_->block_on(std::move(a));
    }
    // The next notice within `limit`.
    std::optional<RevertNotice> next_notice(std::chrono::milliseconds limit = 10s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (auto n = notices_.try_recv()) return n;
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }
    // From here on the dispatch reads a clock that moves only when the test steps it: its
    // timers fall due when a step reaches them, however long the commands before took.
    void step_time() {
        time_ = &stepped_;
        dispatch_ = make_dispatch();
    }
    // Waits (at most 30 s) until `n` timers wait on the stepped clock.
    bool timers_waiting(std::size_t n) const {
        return rmm_testing::eventually([&] { return stepped_.waiting() == n; }, 30s);
    }
    // Waits (at most 30 s) until a timer's restore has started.
    bool restore_started() const {
        return rmm_testing::eventually([&] { return runner_->restoring.load(); }, 30s);
    }
    bool files_exist() const {
        return fs::exists(dir_ / (std::string(kId) + ".snap")) ||
               fs::exists(dir_ / (std::string(kId) + ".session"));
    }

    // The process ends (its pending timers go with its runtime) and a new one starts over
    // the same directory, `later` after.
    std::shared_ptr<FirewallDispatch> restart(std::chrono::seconds later = 0s) {
        dispatch_.reset();
        runtime_.reset();
        auto runtime = rt::Runtime::create();
        EXPECT_TRUE(runtime);
        runtime_ = std::move(*runtime);
        RevertNoticeChannel fresh(64);
        notices_ = fresh;
        if (time_ == &stepped_)
            stepped_.advance(later);
        else
            clock_.advance(later);
        dispatch_ = make_dispatch();
        return dispatch_;
    }

    rmm_agent_api::ManualClock clock_;
    rt::SteppedClock stepped_{std::chrono::system_clock::now()};
    const rmm_agent_api::TimeSource* time_ = &clock_;  // the dispatch's
    std::unique_ptr<rt::Runtime> runtime_;
    fs::path dir_;
    std::string before_;
    RevertNoticeChannel notices_{64};
    std::shared_ptr<SlowRestoreRunner> runner_;
    std::shared_ptr<FirewallDispatch> dispatch_;
};

TEST_F(Sessions, ExpiredRestoresThePriorStateAndNotifies) {
    auto applied = run(dispatch_->apply(kId, "add", ssh_rule(), std::nullopt, 1));
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_EQ(applied->native_id, "ipt:filter:INPUT:2");
    EXPECT_NE(fwtest::iptables_state(), before_);
    EXPECT_EQ(fs::status(dir_).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(dir_ / (std::string(kId) + ".snap")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(fs::exists(dir_ / (std::string(kId) + ".session")));

    auto n = next_notice();
    ASSERT_TRUE(n);
    EXPECT_EQ(n->session_id, kId);
    EXPECT_EQ(n->status, "expired");
    EXPECT_EQ(n->message, std::nullopt);
    EXPECT_EQ(fwtest::iptables_state(), before_);
    EXPECT_FALSE(files_exist());
    auto late = run(dispatch_->confirm(kId));
    EXPECT_EQ(late.error(), "session not active or already finalized");
}

TEST_F(Sessions, ManualRevertThenNothingLeft) {
    auto applied = run(dispatch_->apply(kId, "add", ssh_rule(), std::nullopt, 60));
    ASSERT_TRUE(applied) << applied.error();
    auto reverted = run(dispatch_->revert(kId));
    ASSERT_TRUE(reverted) << reverted.error();
    auto n = next_notice();
    ASSERT_TRUE(n);
    EXPECT_EQ(n->status, "manual");
    EXPECT_EQ(fwtest::iptables_state(), before_);
    EXPECT_FALSE(files_exist());
    EXPECT_EQ(run(dispatch_->revert(kId)).error(), "session not active");
    EXPECT_EQ(run(dispatch_->confirm(kId)).error(), "session not active or already finalized");
}

TEST_F(Sessions, ConfirmPersistsAndDisarmsTheTimer) {
    fs::create_directories("/etc/iptables");
    auto applied = run(dispatch_->apply(kId, "add", ssh_rule(), std::nullopt, 1));
    ASSERT_TRUE(applied) << applied.error();
    auto confirmed = run(dispatch_->confirm(kId));
    ASSERT_TRUE(confirmed) << confirmed.error();
    EXPECT_NE(sh("cat /etc/iptables/rules.v4").find("--dport 22 -j ACCEPT"), std::string::npos);
    EXPECT_FALSE(next_notice(2500ms));
    EXPECT_NE(fwtest::iptables_state(), before_);
    EXPECT_FALSE(files_exist());
    EXPECT_EQ(run(dispatch_->revert(kId)).error(), "session not active");
}

TEST_F(Sessions, FailedPersistStaysPendingUntilItsTimer) {
    auto applied = run(dispatch_->apply(kId, "add", ssh_rule(), std::nullopt, 1));
    ASSERT_TRUE(applied) << applied.error();
    auto confirmed = run(dispatch_->confirm(kId));
    EXPECT_EQ(confirmed.error(), "no iptables persistence path found");
    EXPECT_TRUE(dispatch_->is_pending(kId));
    auto n = next_notice();
    ASSERT_TRUE(n);
    EXPECT_EQ(n->status, "expired");
    EXPECT_EQ(fwtest::iptables_state(), before_);
}

TEST_F(Sessions, ConfirmDuringTheTimersRestoreSucceedsAndPersistsTheRestoredState) {
    runner_->slow = true;
    auto applied = run(dispatch_->apply(kId, "add", ssh_rule(), std::nullopt, 1));
    ASSERT_TRUE(applied) << applied.error();
    for (int i = 0; i < 200 && !runner_->restoring; ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(runner_->restoring);
    fs::create_directories("/etc/iptables");
    auto confirmed = run(dispatch_->confirm(kId));
    ASSERT_TRUE(confirmed) << confirmed.error();
    auto n = next_notice();
    ASSERT_TRUE(n);
    EXPECT_EQ(n->status, "expired");
    EXPECT_EQ(fwtest::iptables_state(), before_);
    // What the engine held when the confirm ran: the restored rules.
    const auto saved = sh("grep -v '^#' /etc/iptables/rules.v4");
    EXPECT_EQ(saved, before_);
    EXPECT_FALSE(files_exist());
    EXPECT_EQ(run(dispatch_->confirm(kId)).error(), "session not active or already finalized");
}

// A revert that arrives while the timer restores waits for it, then restores again from the
// snapshot: it completes with its "manual" notice beside the timer's, also when the timer's
// own restore failed.
TEST_F(Sessions, RevertDuringTheTimersRestoreRestoresAgainFromTheSnapshot) {
    for (const bool timer_fails : {false, true}) {
        SCOPED_TRACE(timer_fails ? "the timer's restore fails" : "the timer's restore works");
        rmm_base::log::ScopedCapture logs;
        runner_->restoring = false;
        runner_->slow = true;
        runner_->fail_next = timer_fails;
        auto applied = run(dispatch_->apply(kId, "add", ssh_rule(), std::nullopt, 1));
        ASSERT_TRUE(applied) << applied.error();
        ASSERT_TRUE(restore_started());
        auto reverted = run(dispatch_->revert(kId));
        ASSERT_TRUE(reverted) << reverted.error();
        runner_->slow = false;
        auto n = next_notice();
        ASSERT_TRUE(n);
        EXPECT_EQ(n->status, timer_fails ? "error" : "expired");
        n = next_notice();
        ASSERT_TRUE(n);
        EXPECT_EQ(n->session_id, kId);
        EXPECT_EQ(n->status, "manual");
        EXPECT_FALSE(next_notice(200ms));
        EXPECT_EQ(logs.with_event(timer_fails ? "firewall.session.revert_err"
                                              : "firewall.session.expired")
                      .size(),
                  1u);
        EXPECT_EQ(fwtest::iptables_state(), before_);
        EXPECT_FALSE(files_exist());
        EXPECT_EQ(run(dispatch_->revert(kId)).error(), "session not active");
    }
}

// A newer confirmed change survives both restores: the timer's and the revert's again.
TEST_F(Sessions, RevertDuringAnOlderSessionsRestoreKeepsANewerConfirmedChange) {
    step_time();
    fs::create_directories("/etc/iptables");
    runner_->slow = true;  // held are restores only
    ASSERT_TRUE(run(dispatch_->apply(kA, "add", ssh_rule("2201"), std::nullopt, 15)));
    ASSERT_TRUE(run(dispatch_->apply(kB, "add", ssh_rule("2202"), std::nullopt, 60)));
    ASSERT_TRUE(run(dispatch_->confirm(kB)));
    ASSERT_FALSE(runner_->restoring);
    ASSERT_TRUE(timers_waiting(2));
    stepped_.advance(15s);  // A runs out
    ASSERT_TRUE(restore_started());
    auto reverted = run(dispatch_->revert(kA));
    ASSERT_TRUE(reverted) << reverted.error();
    runner_->slow = false;
    EXPECT_EQ(input_rules(),
              "-A INPUT -s 192.0.2.7/32 -j DROP\n"
              "-A INPUT -p tcp -m tcp --dport 2202 -j ACCEPT\n");
    EXPECT_EQ(next_notice().value_or(RevertNotice{}).status, "expired");
    EXPECT_EQ(next_notice().value_or(RevertNotice{}).status, "manual");
    EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(Sessions, SameIdTwiceAndFailedApplies) {
    auto applied = run(dispatch_->apply(kId, "add", ssh_rule(), std::nullopt, 60));
    ASSERT_TRUE(applied) << applied.error();
    const auto changed = fwtest::iptables_state();
    auto again = run(dispatch_->apply(kId, "add", ssh_rule(), std::nullopt, 60));
    EXPECT_EQ(again.error(), "write snapshot: File exists (os error 17)");
    EXPECT_TRUE(dispatch_->is_pending(kId));
    EXPECT_EQ(fwtest::iptables_state(), changed);
    ASSERT_TRUE(run(dispatch_->revert(kId)));
    ASSERT_TRUE(next_notice());

    // A failed apply keeps its snapshot file, registers nothing and starts no timer.
    auto upper = run(dispatch_->apply(kId, "ADD", ssh_rule(), std::nullopt, 1));
    EXPECT_EQ(upper.error(), "unknown operation ADD");
    EXPECT_TRUE(fs::exists(dir_ / (std::string(kId) + ".snap")));
    EXPECT_FALSE(fs::exists(dir_ / (std::string(kId) + ".session")));
    auto twice = run(dispatch_->apply(kId, "delete", std::nullopt, "ipt:filter:INPUT:1", 1));
    EXPECT_EQ(twice.error(), "write snapshot: File exists (os error 17)");
    EXPECT_FALSE(dispatch_->is_pending(kId));
    EXPECT_FALSE(next_notice(2000ms));
    const char* other = "1b6f3c2e-1a2b-4c3d-8e9f-0a1b2c3d4e5f";
    EXPECT_EQ(run(dispatch_->apply(other, "delete", std::nullopt, std::nullopt, 1)).error(),
              "missing rule_id for delete");
    EXPECT_EQ(run(dispatch_->apply(" 2b6f3c2e-1a2b-4c3d-8e9f-0a1b2c3d4e5f", "add", ssh_rule(),
                                   std::nullopt, 1))
                  .error(),
              "write snapshot: firewall snapshot session_id must be a canonical UUID");
}

TEST_F(Sessions, AfterARestartSessionsKeepTheirDeadlines) {
    const char* kPassed = "d0000000-1a2b-4c3d-8e9f-0a1b2c3d4e5f";
    const char* kSoon = "e0000000-1a2b-4c3d-8e9f-0a1b2c3d4e5f";
    const char* kNever = "f0000000-1a2b-4c3d-8e9f-0a1b2c3d4e5f";
    // No timer runs out but when the test moves the clock; the restart's clock moves past
    // the first deadline.
    step_time();
    ASSERT_TRUE(run(dispatch_->apply(kPassed, "add", ssh_rule("2201"), std::nullopt, 3000)));
    ASSERT_TRUE(run(dispatch_->apply(kSoon, "add", ssh_rule("2202"), std::nullopt, 3002)));
    ASSERT_TRUE(run(dispatch_->apply(kNever, "add", ssh_rule("2203"), std::nullopt, 4294967295u)));

    // 3000 s later the first deadline has passed, the second is 2 s ahead.
    rmm_base::log::ScopedCapture logs;
    auto restarted = restart(3000s);
    EXPECT_EQ(restarted->restore_persisted(), 1u);
    EXPECT_EQ(logs.with_event("firewall.session.restored_at_start").size(), 1u);
    EXPECT_EQ(logs.with_event("firewall.session.pending_at_start").size(), 2u);
    auto n = next_notice(100ms);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->session_id, kPassed);
    EXPECT_EQ(n->status, "expired");
    EXPECT_EQ(input_rules(),
              "-A INPUT -s 192.0.2.7/32 -j DROP\n"
              "-A INPUT -p tcp -m tcp --dport 2202 -j ACCEPT\n"
              "-A INPUT -p tcp -m tcp --dport 2203 -j ACCEPT\n");
    EXPECT_FALSE(restarted->is_pending(kPassed));
    EXPECT_TRUE(restarted->is_pending(kSoon));
    EXPECT_TRUE(restarted->is_pending(kNever));

    // The second runs out at its own deadline.
    ASSERT_TRUE(timers_waiting(2));
    stepped_.advance(2s);
    n = next_notice();
    ASSERT_TRUE(n);
    EXPECT_EQ(n->session_id, kSoon);
    EXPECT_EQ(n->status, "expired");
    EXPECT_EQ(input_rules(),
              "-A INPUT -s 192.0.2.7/32 -j DROP\n"
              "-A INPUT -p tcp -m tcp --dport 2203 -j ACCEPT\n");

    // The one without an effective deadline is still there to confirm, also after a
    // further restart.
    restarted = restart(3600s);
    EXPECT_EQ(restarted->restore_persisted(), 0u);
    EXPECT_TRUE(restarted->is_pending(kNever));
    fs::create_directories("/etc/iptables");
    auto confirmed = run(restarted->confirm(kNever));
    ASSERT_TRUE(confirmed) << confirmed.error();
    EXPECT_NE(sh("cat /etc/iptables/rules.v4").find("--dport 2203 -j ACCEPT"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(dir_));
    EXPECT_FALSE(next_notice(1500ms));
}

TEST_F(Sessions, ARestartedSessionsRevertKeepsAnOlderConfirmedChangeOutOfItsSnapshot) {
    // A pending, B newer and confirmed, then a restart: A's later revert keeps B.
    fs::create_directories("/etc/iptables");
    ASSERT_TRUE(run(dispatch_->apply(kA, "add", ssh_rule("2201"), std::nullopt, 300)));
    ASSERT_TRUE(run(dispatch_->apply(kB, "add", ssh_rule("2202"), std::nullopt, 300)));
    ASSERT_TRUE(run(dispatch_->confirm(kB)));
    auto restarted = restart(10s);
    EXPECT_EQ(restarted->restore_persisted(), 0u);
    ASSERT_TRUE(run(restarted->revert(kA)));
    EXPECT_EQ(input_rules(),
              "-A INPUT -s 192.0.2.7/32 -j DROP\n"
              "-A INPUT -p tcp -m tcp --dport 2202 -j ACCEPT\n");
    // The saved rules no longer hold A's change either.
    const auto saved = sh("cat /etc/iptables/rules.v4");
    EXPECT_EQ(saved.find("--dport 2201"), std::string::npos) << saved;
    EXPECT_NE(saved.find("--dport 2202 -j ACCEPT"), std::string::npos) << saved;
    EXPECT_TRUE(fs::is_empty(dir_));
}

// Session A (older, pending) and session B (newer, confirmed): A's restore keeps B's change.

TEST_F(Sessions, AnOlderSessionsTimerKeepsANewerConfirmedAdd) {
    fs::create_directories("/etc/iptables");
    rmm_base::log::ScopedCapture logs;
    auto a = run(dispatch_->apply(kA, "add", ssh_rule("2201"), std::nullopt, 3));
    ASSERT_TRUE(a) << a.error();
    auto b = run(dispatch_->apply(kB, "add", ssh_rule("2202"), std::nullopt, 60));
    ASSERT_TRUE(b) << b.error();
    ASSERT_TRUE(run(dispatch_->confirm(kB)));

    auto n = next_notice();
    ASSERT_TRUE(n);
    EXPECT_EQ(n->session_id, kA);
    EXPECT_EQ(n->status, "expired");
    EXPECT_EQ(n->message, std::nullopt);
    EXPECT_EQ(input_rules(),
              "-A INPUT -s 192.0.2.7/32 -j DROP\n"
              "-A INPUT -p tcp -m tcp --dport 2202 -j ACCEPT\n");
    EXPECT_EQ(logs.with_event("firewall.session.reapplied").size(), 1u);
    // Nothing is pending any more: the kept change is dropped.
    EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(Sessions, AnOlderSessionsRevertKeepsANewerPendingChangeAndItsOwnRevertUndoesOnlyIt) {
    ASSERT_TRUE(run(dispatch_->apply(kA, "add", ssh_rule("2201"), std::nullopt, 60)));
    ASSERT_TRUE(run(dispatch_->apply(kB, "add", ssh_rule("2202"), std::nullopt, 60)));
    ASSERT_TRUE(run(dispatch_->revert(kA)));
    EXPECT_EQ(input_rules(),
              "-A INPUT -s 192.0.2.7/32 -j DROP\n"
              "-A INPUT -p tcp -m tcp --dport 2202 -j ACCEPT\n");
    // B's restore does not bring A's change back.
    ASSERT_TRUE(run(dispatch_->revert(kB)));
    EXPECT_EQ(fwtest::iptables_state(), before_);
    EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(Sessions, AnOlderSessionsRevertDeletesTheRuleANewerConfirmedDeleteNamed) {
    // Positions shift: A deletes rule 1, so B's "rule 1" is the rule that was second.
    sh("iptables -A INPUT -s 192.0.2.8 -j DROP");
    fs::create_directories("/etc/iptables");
    // Neither runs out within the test's own time limit, however slow iptables is: A ends by
    // the revert, B by the confirm.
    ASSERT_TRUE(run(dispatch_->apply(kA, "delete", std::nullopt, "ipt:filter:INPUT:1", 3600)));
    ASSERT_TRUE(run(dispatch_->apply(kB, "delete", std::nullopt, "ipt:filter:INPUT:1", 3600)));
    EXPECT_EQ(input_rules(), "");
    ASSERT_TRUE(run(dispatch_->confirm(kB)));

    auto reverted = run(dispatch_->revert(kA));
    ASSERT_TRUE(reverted) << reverted.error();
    EXPECT_EQ(input_rules(), "-A INPUT -s 192.0.2.7/32 -j DROP\n");
    auto n = next_notice();
    ASSERT_TRUE(n);
    EXPECT_EQ(n->status, "manual");
    EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(Sessions, ANewerSessionsConfirmedEditSurvivesAnOlderOnesRestoreAfterARestart) {
    fs::create_directories("/etc/iptables");
    ASSERT_TRUE(run(dispatch_->apply(kA, "add", ssh_rule("2201"), std::nullopt, 300)));
    // B replaces the rule that was there before A.
    auto b = run(dispatch_->apply(kB, "edit", ssh_rule("2202"), "ipt:filter:INPUT:1", 300));
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(b->native_id, "ipt:filter:INPUT:2");
    ASSERT_TRUE(run(dispatch_->confirm(kB)));
    // A session that never confirms or reverts keeps B's change on file.
    const char* kC = "c0000000-1a2b-4c3d-8e9f-0a1b2c3d4e5f";
    ASSERT_TRUE(run(dispatch_->apply(kC, "add", ssh_rule("2203"), std::nullopt, 300)));

    // The process ends with A and C pending and starts again after their deadlines.
    auto restarted = restart(400s);
    EXPECT_EQ(restarted->restore_persisted(), 2u);
    EXPECT_EQ(input_rules(), "-A INPUT -p tcp -m tcp --dport 2202 -j ACCEPT\n");
    // A's change was saved by B's confirm; the saved rules are written again without it.
    const auto saved = sh("cat /etc/iptables/rules.v4");
    EXPECT_EQ(saved.find("--dport 2201"), std::string::npos) << saved;
    EXPECT_NE(saved.find("--dport 2202 -j ACCEPT"), std::string::npos) << saved;
    EXPECT_TRUE(fs::is_empty(dir_));
    // C (newer) is restored first, then A.
    auto first = next_notice(100ms);
    auto second = next_notice(100ms);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->session_id, kC);
    EXPECT_EQ(second->session_id, kA);
}

// A confirm saves the live rules, other pending sessions' changes included; once those are
// restored, the saved rules no longer hold them, so they do not come back at boot.
TEST_F(Sessions, TheSavedRulesLoseARevertedChangeThatAConfirmSaved) {
    fs::create_directories("/etc/iptables");
    const char* kC = "c0000000-1a2b-4c3d-8e9f-0a1b2c3d4e5f";
    step_time();
    ASSERT_TRUE(run(dispatch_->apply(kA, "add", ssh_rule("2201"), std::nullopt, 60)));
    ASSERT_TRUE(run(dispatch_->apply(kB, "add", ssh_rule("2202"), std::nullopt, 15)));
    ASSERT_TRUE(run(dispatch_->apply(kC, "add", ssh_rule("2203"), std::nullopt, 60)));
    ASSERT_TRUE(run(dispatch_->confirm(kC)));
    auto saved = sh("cat /etc/iptables/rules.v4");
    ASSERT_NE(saved.find("--dport 2201"), std::string::npos) << saved;
    ASSERT_NE(saved.find("--dport 2202"), std::string::npos) << saved;

    // B by its timer, A by a revert.
    rmm_base::log::ScopedCapture logs;
    ASSERT_TRUE(timers_waiting(3));
    stepped_.advance(15s);
    auto n = next_notice(30s);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->session_id, kB);
    EXPECT_EQ(n->status, "expired");
    EXPECT_EQ(logs.with_event("firewall.session.resaved").size(), 1u);
    saved = sh("cat /etc/iptables/rules.v4");
    EXPECT_EQ(saved.find("--dport 2202"), std::string::npos) << saved;
    EXPECT_NE(saved.find("--dport 2201"), std::string::npos) << saved;
    ASSERT_TRUE(run(dispatch_->revert(kA)));
    n = next_notice();
    ASSERT_TRUE(n);
    EXPECT_EQ(n->status, "manual");
    EXPECT_EQ(sh("grep -v '^#' /etc/iptables/rules.v4"), fwtest::iptables_state());
    saved = sh("cat /etc/iptables/rules.v4");
    EXPECT_EQ(saved.find("--dport 2201"), std::string::npos) << saved;
    EXPECT_NE(saved.find("--dport 2203 -j ACCEPT"), std::string::npos) << saved;

    // A session applied after the last save is restored without saving anything.
    const auto mtime = fs::last_write_time("/etc/iptables/rules.v4");
    ASSERT_TRUE(run(dispatch_->apply(kId, "add", ssh_rule("2204"), std::nullopt, 60)));
    ASSERT_TRUE(run(dispatch_->revert(kId)));
    EXPECT_EQ(fs::last_write_time("/etc/iptables/rules.v4"), mtime);
}

// Revert and the timer restore through the engine the session was applied with: another
// engine found meanwhile would be handed a snapshot it cannot read.
TEST_F(Sessions, RestoresUseTheEngineOfTheApply) {
    auto seen = std::make_shared<std::atomic<fr::FirewallEngineKind>>(fr::FirewallEngineKind::None);
    auto host = fwtest::platform_host(runner_);
    auto detect = host.detect_engine;
    host.detect_engine = [seen, detect](rmm_agent_api::FirewallRunner& r) {
        const auto forced = seen->load();
        return forced == fr::FirewallEngineKind::None ? detect(r) : forced;
    };
    dispatch_ = FirewallDispatch::create(
        runtime_->executor(), {.snapshot_dir = dir_, .host = host, .time = &clock_}, notices_);
    ASSERT_TRUE(run(dispatch_->apply(kA, "add", ssh_rule("2201"), std::nullopt, 60)));
    ASSERT_TRUE(run(dispatch_->apply(kB, "add", ssh_rule("2202"), std::nullopt, 1)));
    sh("nft add table inet filter");
    seen->store(fr::FirewallEngineKind::Nftables);
    // The snapshot through the engine found now fails, and the ruleset is not touched.
    auto snap = dispatch_->store().read_snapshot(kA);
    ASSERT_TRUE(snap) << snap.error();
    const auto nft =
        rmm_firewall::select_adapter(fr::FirewallEngineKind::Nftables, runner_)->restore(*snap);
    EXPECT_EQ(nft.error(), "nft restore failed");

    auto n = next_notice();
    ASSERT_TRUE(n);
    EXPECT_EQ(n->session_id, kB);
    EXPECT_EQ(n->status, "expired");
    ASSERT_TRUE(run(dispatch_->revert(kA)));
    EXPECT_EQ(input_rules(), "-A INPUT -s 192.0.2.7/32 -j DROP\n");
}

// Notices are queued without waiting: with the queue full, a restore still happens and its
// notice is dropped.
TEST_F(Sessions, AFullNoticeQueueDropsTheNoticeAndRestoresAnyway) {
    notices_ = RevertNoticeChannel(1);
    dispatch_ = make_dispatch();
    ASSERT_TRUE(run(dispatch_->apply(kA, "add", ssh_rule("2201"), std::nullopt, 60)));
    ASSERT_TRUE(run(dispatch_->apply(kB, "add", ssh_rule("2202"), std::nullopt, 60)));
    ASSERT_TRUE(run(dispatch_->revert(kB)));
    ASSERT_TRUE(run(dispatch_->revert(kA)));
    EXPECT_EQ(fwtest::iptables_state(), before_);
    auto n = next_notice(100ms);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->session_id, kB);
    EXPECT_FALSE(next_notice(100ms));
}

// The ruleset of iptables over nftables, the only one of the host, is read and changed as
// iptables: through the nftables adapter a rule could not even be added, as there is no
// table of its own.
TEST_F(Sessions, AnIptablesOverNftablesHostIsChangedAsIptables) {
    sh("nft flush ruleset; iptables -A INPUT -s 192.0.2.7 -j DROP; iptables -P INPUT DROP");
    ASSERT_NE(sh("nft list ruleset").find("table ip filter"), std::string::npos);
    EXPECT_EQ(fw::detect_engine(*runner_), fr::FirewallEngineKind::Iptables);
    auto through_nft =
        rmm_firewall::select_adapter(fr::FirewallEngineKind::Nftables, runner_)->add(ssh_rule());
    ASSERT_FALSE(through_nft);
    EXPECT_NE(through_nft.error().find("No such file or directory"), std::string::npos)
        << through_nft.error();

    auto applied = run(dispatch_->apply(kId, "add", ssh_rule(), std::nullopt, 60));
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_EQ(applied->native_id, "ipt:filter:INPUT:2");
    EXPECT_EQ(input_rules(),
              "-A INPUT -s 192.0.2.7/32 -j DROP\n"
              "-A INPUT -p tcp -m tcp --dport 22 -j ACCEPT\n");
    ASSERT_TRUE(run(dispatch_->revert(kId)));
    sh("iptables -P INPUT ACCEPT");
}

// The same on nftables: a confirm during the timer's restore, a pending id applied again,
// and a session that keeps its deadline after a restart.
TEST_F(Sessions, OnNftables) {
    sh("nft flush ruleset; nft add table inet filter; "
       "nft add chain inet filter input '{ type filter hook input priority 0; policy accept; }'; "
       "nft add rule inet filter input iifname lo accept; touch /etc/nftables.conf");
    const auto prior = sh("nft list ruleset");
    ASSERT_EQ(fw::detect_engine(*runner_), fr::FirewallEngineKind::Nftables);

    runner_->slow = true;
    auto applied = run(dispatch_->apply(kA, "add", ssh_rule("2201"), std::nullopt, 1));
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_EQ(applied->native_id->rfind("nft:inet:filter:input:", 0), 0u);
    for (int i = 0; i < 200 && !runner_->restoring; ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(runner_->restoring);
    auto confirmed = run(dispatch_->confirm(kA));
    ASSERT_TRUE(confirmed) << confirmed.error();
    auto n = next_notice();
    ASSERT_TRUE(n);
    EXPECT_EQ(n->status, "expired");
    EXPECT_EQ(sh("nft list ruleset"), prior);
    EXPECT_EQ(sh("cat /etc/nftables.conf"), prior);

    // A revert during the timer's restore restores again and says "manual".
    runner_->restoring = false;
    const char* kC = "c0000000-1a2b-4c3d-8e9f-0a1b2c3d4e5f";
    ASSERT_TRUE(run(dispatch_->apply(kC, "add", ssh_rule("2204"), std::nullopt, 1)));
    ASSERT_TRUE(restore_started());
    auto reverted = run(dispatch_->revert(kC));
    ASSERT_TRUE(reverted) << reverted.error();
    EXPECT_EQ(next_notice().value_or(RevertNotice{}).status, "expired");
    n = next_notice();
    ASSERT_TRUE(n);
    EXPECT_EQ(n->session_id, kC);
    EXPECT_EQ(n->status, "manual");
    EXPECT_FALSE(next_notice(200ms));
    EXPECT_EQ(sh("nft list ruleset"), prior);
    EXPECT_TRUE(fs::is_empty(dir_));
    runner_->slow = false;

    ASSERT_TRUE(run(dispatch_->apply(kB, "add", ssh_rule("2202"), std::nullopt, 60)));
    EXPECT_EQ(run(dispatch_->apply(kB, "add", ssh_rule("2203"), std::nullopt, 60)).error(),
              "write snapshot: File exists (os error 17)");
    auto restarted = restart(10s);
    EXPECT_EQ(restarted->restore_persisted(), 0u);
    EXPECT_TRUE(restarted->is_pending(kB));
    EXPECT_NE(sh("nft list ruleset").find("tcp dport 2202 accept"), std::string::npos);
    EXPECT_EQ(sh("nft list ruleset").find("2203"), std::string::npos);
    ASSERT_TRUE(run(restarted->revert(kB)));
    EXPECT_EQ(sh("nft list ruleset"), prior);
    EXPECT_TRUE(fs::is_empty(dir_));
}

// Engine operations of the sessions run one at a time: an apply that arrives while a timer
// restores waits for it, so the restore neither wipes the new rule nor lands in its snapshot.
TEST_F(Sessions, AnApplyDuringATimersRestoreWaitsForIt) {
    runner_->slow = true;
    ASSERT_TRUE(run(dispatch_->apply(kA, "add", ssh_rule("2201"), std::nullopt, 1)));
    for (int i = 0; i < 200 && !runner_->restoring; ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(runner_->restoring);
    auto b = run(dispatch_->apply(kB, "add", ssh_rule("2202"), std::nullopt, 60));
    ASSERT_TRUE(b) << b.error();
    runner_->slow = false;
    auto n = next_notice();
    ASSERT_TRUE(n);
    EXPECT_EQ(n->session_id, kA);
    EXPECT_EQ(input_rules(),
              "-A INPUT -s 192.0.2.7/32 -j DROP\n"
              "-A INPUT -p tcp -m tcp --dport 2202 -j ACCEPT\n");
    ASSERT_TRUE(run(dispatch_->revert(kB)));
    EXPECT_EQ(fwtest::iptables_state(), before_);
}

}  // namespace
