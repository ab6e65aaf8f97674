// Change sessions: snapshot first, change second, auto-revert timer third. Confirm makes the
// change permanent; revert or the timer restores the snapshot and sends a `RevertNotice`.
// Each pending session is also persisted beside its snapshot, so an agent that restarts
// keeps it pending (`restore_persisted`, before its link comes up): its timer runs out at the
// deadline it was given, and a session whose deadline has passed meanwhile is restored at
// once.
//
// Sessions may overlap: a snapshot holds the whole ruleset, so restoring it would also undo
// the changes of sessions applied after it. The change of a session confirmed while an
// older one is pending is therefore kept (`ConfirmedChange`), and every restore makes the
// changes of the confirmed and the still pending sessions applied after its snapshot
// again, in apply order; a pending one's snapshot is first replaced by the state just
// before its change, so that its own restore does not bring back what was undone. A
// delete or edit finds its rule again by the rule's text, since positional ids (iptables
// rule numbers, nftables handles, ufw numbers) do not survive a restore.
//
// A confirm saves the whole live ruleset, the changes of other pending sessions included.
// When such a session is restored later, the saved rules are written again, so that its
// undone change does not come back at the next boot.
//
// Engine operations run one at a time. A confirm or revert that arrives while the session's
// timer restores waits for it: the confirm then saves the restored state, and the revert
// restores again from the snapshot, which the timer leaves for it; both succeed, and the
// timer's notice stands beside the revert's "manual" one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <rmm_base/rt/channel.hpp>
#include <rmm_base/rt/runtime.hpp>
#include <tl/expected.hpp>

#include "rmm_firewall/firewall_snapshot.hpp"
#include "rmm_firewall/firewall_writer.hpp"

namespace rmm_firewall {

struct RevertNotice {
    std::string session_id;
    std::string status;  // "expired", "error", "manual"
    std::optional<std::string> message;
};

// The notices' queue (sending never waits; a full or closed queue drops the notice).
using RevertNoticeChannel = rmm_base::rt::Channel<RevertNotice>;
inline constexpr std::size_t kNoticeQueueCapacity = 4096;

struct ApplyResult {
    std::string applied_at;
    std::optional<std::string> native_id;
};

using rmm_common::firewall::FirewallSnapshot;

// The host's firewall as the platform reads it, handed in by the wiring: the programs'
// runner, the detection of the front end that governs the host, and the full listing of
// that front end (or the error text). Detection and listing run their programs through the
// runner they are given. Every member must be set.
struct HostFirewall {
    std::shared_ptr<FirewallRunner> runner;
    std::function<FirewallEngineKind(FirewallRunner&)> detect_engine;
    std::function<tl::expected<FirewallSnapshot, std::string>(FirewallRunner&)> collect_snapshot;
};

struct FirewallDispatchConfig {
    std::filesystem::path snapshot_dir = kSnapshotDir;
    HostFirewall host;
    // The clock of revert deadlines and session order (its wall time) and of the revert
    // timers (its monotonic time).
    const rmm_agent_api::TimeSource* time = &rmm_agent_api::system_time();
};

class FirewallDispatch : public std::enable_shared_from_this<FirewallDispatch> {
  public:
    // The dispatch with an empty session map, sending its notices into `notices`.
    static std::shared_ptr<FirewallDispatch> create(rmm_base::rt::Executor ex,
                                                    FirewallDispatchConfig config,
                                                    RevertNoticeChannel notices);

    boost::asio::awaitable<tl::expected<ApplyResult, std::string>> apply(
        std::string session_id, std::string operation, std::optional<FirewallRule> rule,
        std::optional<std::string> rule_id, std::uint32_t auto_revert_seconds);
    // The confirmation time, or the error text.
    boost::asio::awaitable<tl::expected<std::string, std::string>> confirm(std::string session_id);
    // The revert time, or the error text.
    boost::asio::awaitable<tl::expected<std::string, std::string>> revert(std::string session_id);

    // Blocking (start-up): every persisted session whose deadline lies ahead is pending again
    // with its timer set to that deadline; every other one is restored with its engine and
    // its files removed, queuing "expired" (or "error" with the text, files kept). The
    // number restored.
    std::size_t restore_persisted();

    [[nodiscard]] bool is_pending(const std::string& session_id) const;
    [[nodiscard]] const SnapshotStore& store() const noexcept { return store_; }
    [[nodiscard]] const HostFirewall& host() const noexcept { return host_; }

    FirewallDispatch(rmm_base::rt::Executor ex, FirewallDispatchConfig config,
                     RevertNoticeChannel notices);

  private:
    struct Session {
        FirewallEngineKind engine;
        std::uint64_t seq;  // apply order; also tells the session's timer apart
        std::int64_t deadline = 0;
        std::string operation;
        std::optional<FirewallRule> rule;
        std::optional<std::string> rule_id;
        std::optional<RuleKey> target;
        // The live ruleset was saved after this change was made.
        bool saved_since = false;
    };
    SessionRecord record_of(const std::string& id, const Session& s) const;
    // Every pending session of `engine` is now in the saved rules.
    void mark_saved(FirewallEngineKind engine);
    // After the restore of a session whose change was saved: the live ruleset saved again.
    void resave(const std::string& id, FirewallEngineKind engine);
    tl::expected<ApplyResult, std::string> apply_blocking(const std::string& id,
                                                          const std::string& operation,
                                                          const std::optional<FirewallRule>& rule,
                                                          const std::optional<std::string>& rule_id,
                                                          std::uint32_t delay, std::uint64_t& seq);
    void expire_blocking(const std::string& id, std::uint64_t seq);
    // The snapshot of `id` restored, then the changes of the confirmed and the pending
    // sessions applied after it made again.
    tl::expected<void, std::string> restore_from_snapshot(const std::string& id,
                                                          FirewallEngineKind engine,
                                                          std::uint64_t seq);
    tl::expected<void, std::string> replay_after(std::uint64_t seq, FirewallEngineKind engine);
    tl::expected<void, std::string> redo(FirewallEngineAdapter& adapter,
                                         const std::string& operation,
                                         const std::optional<FirewallRule>& rule,
                                         const std::optional<std::string>& rule_id,
                                         const std::optional<RuleKey>& target);
    // Drops the confirmed changes that no pending session (nor one of `also_pending`) is
    // older than.
    void prune_confirmed(std::optional<std::uint64_t> also_pending = std::nullopt);
    std::optional<RuleKey> listed_key(const std::string& rule_id);
    std::optional<std::string> listed_id(const RuleKey& key);
    std::uint64_t next_seq();
    void notify(RevertNotice notice);
    boost::asio::awaitable<void> timer(std::string id, std::uint64_t seq, std::uint32_t delay);

    rmm_base::rt::Executor ex_;
    SnapshotStore store_;
    HostFirewall host_;
    const rmm_agent_api::TimeSource* time_;
    RevertNoticeChannel notices_;
    // Held by every engine operation of the sessions (on the blocking pool), so confirm,
    // revert and the timers never overlap.
    std::mutex op_mutex_;
    // Guards the map for a single lookup, insertion or removal; the map is changed only
    // while `op_mutex_` is held too, so its holder may read it without this one.
    mutable std::mutex map_mutex_;
    std::map<std::string, Session> sessions_;
    // The reverts waiting for the engine while their session was pending, by session (under
    // `map_mutex_`).
    std::map<std::string, int> reverts_waiting_;
    // Sessions their timer restored while a revert of theirs waited: the revert restores
    // again from the snapshot, which the timer left (under `op_mutex_`).
    std::map<std::string, Session> kept_for_revert_;
    // Confirmed changes that an older pending session's restore makes again, in apply order.
    std::vector<ConfirmedChange> confirmed_;
    std::uint64_t last_seq_ = 0;
};

}  // namespace rmm_firewall
