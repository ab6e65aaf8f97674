#include "rmm_firewall/firewall_dispatch.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <rmm_base/log.hpp>
#include <rmm_base/rt/timer.hpp>

#include "text.hpp"

namespace rmm_firewall {

namespace asio = boost::asio;
namespace rt = rmm_base::rt;
namespace fr = rmm_common::firewall;
namespace ft = rmm_firewall::text;

namespace {

constexpr std::string_view kTarget = "rmm_firewall::firewall_dispatch";

// The position-free key of a listed rule; none for ids that name a rule by its content
// (firewalld rich rules).
std::optional<RuleKey> rule_key(const FirewallRule& listed) {
    const std::string_view id = listed.id;
    std::string_view body = ft::trim(listed.raw);
    std::string scope;
    if (id.rfind("ipt:", 0) == 0 || id.rfind("nft:", 0) == 0) {
        scope = std::string(id.substr(0, id.rfind(':')));
        if (id[0] == 'n')
            if (const auto h = body.rfind("# handle "); h != std::string_view::npos)
                body = ft::trim(body.substr(0, h));
    } else if (id.rfind("ufw:", 0) == 0) {
        scope = "ufw";
        if (const auto close = body.find(']'); close != std::string_view::npos)
            body = ft::trim(body.substr(close + 1));
    } else {
        return std::nullopt;
    }
    if (body.empty()) return std::nullopt;
    return RuleKey{std::move(scope), std::string(body)};
}

}  // namespace

FirewallDispatch::FirewallDispatch(rt::Executor ex, FirewallDispatchConfig config,
                                   RevertNoticeChannel notices)
    : ex_(std::move(ex)),
      store_(config.snapshot_dir),
      host_(std::move(config.host)),
      time_(config.time),
      notices_(std::move(notices)) {}

std::shared_ptr<FirewallDispatch> FirewallDispatch::create(rt::Executor ex,
                                                           FirewallDispatchConfig config,
                                                           RevertNoticeChannel notices) {
    return std::make_shared<FirewallDispatch>(std::move(ex), std::move(config), std::move(notices));
}

void FirewallDispatch::notify(RevertNotice notice) {
    (void)notices_.try_send(std::move(notice));
}

bool FirewallDispatch::is_pending(const std::string& session_id) const {
    std::lock_guard lk(map_mutex_);
    return sessions_.count(session_id) != 0;
}

std::optional<RuleKey> FirewallDispatch::listed_key(const std::string& rule_id) {
    auto listing = host_.collect_snapshot(*host_.runner);
    if (!listing) return std::nullopt;
    for (const auto& r : listing->rules)
        if (r.id == rule_id) return rule_key(r);
    return std::nullopt;
}

std::optional<std::string> FirewallDispatch::listed_id(const RuleKey& key) {
    auto listing = host_.collect_snapshot(*host_.runner);
    if (!listing) return std::nullopt;
    for (const auto& r : listing->rules)
        if (rule_key(r) == key) return r.id;
    return std::nullopt;
}

std::uint64_t FirewallDispatch::next_seq() {
    // Nanoseconds of the wall clock, strictly increasing: later sessions, also those of a
    // later process, get higher numbers.
    const auto now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(time_->now().time_since_epoch())
            .count();
    last_seq_ = std::max(last_seq_ + 1, static_cast<std::uint64_t>(std::max<std::int64_t>(now, 0)));
    return last_seq_;
}

tl::expected<void, std::string> FirewallDispatch::redo(FirewallEngineAdapter& adapter,
                                                       const std::string& operation,
                                                       const std::optional<FirewallRule>& rule,
                                                       const std::optional<std::string>& rule_id,
                                                       const std::optional<RuleKey>& target) {
    std::optional<std::string> id = rule_id;
    if (target) id = listed_id(*target);  // none: the rule is not there any more
    if (operation == "add" || (operation == "edit" && !id)) {
        if (auto r = adapter.add(*rule); !r) return tl::unexpected(r.error());
        return {};
    }
    if (!id) return {};
    if (operation == "delete") return adapter.remove(*id);
    if (auto r = adapter.replace(*id, *rule); !r) return tl::unexpected(r.error());
    return {};
}

tl::expected<void, std::string> FirewallDispatch::replay_after(std::uint64_t seq,
                                                               FirewallEngineKind engine) {
    // The confirmed changes and the still pending sessions applied after `seq`, in apply
    // order; another engine's rules were not touched by the restore.
    struct Step {
        std::uint64_t seq;
        const std::string* session_id;
        const ConfirmedChange* confirmed;
        const Session* pending;
    };
    std::vector<Step> steps;
    for (const auto& c : confirmed_)
        if (c.seq > seq && c.engine == engine) steps.push_back({c.seq, &c.session_id, &c, nullptr});
    for (const auto& [id, s] : sessions_)
        if (s.seq > seq && s.engine == engine) steps.push_back({s.seq, &id, nullptr, &s});
    std::sort(steps.begin(), steps.end(),
              [](const Step& a, const Step& b) { return a.seq < b.seq; });
    auto adapter = select_adapter(engine, host_.runner);
    for (const auto& step : steps) {
        tl::expected<void, std::string> done;
        if (step.confirmed) {
            const auto& c = *step.confirmed;
            done = redo(*adapter, c.operation, c.rule, c.rule_id, c.target);
        } else {
            // A pending session's own restore must not bring back what this one undid: its
            // snapshot becomes the state just before its change is made again.
            const auto& p = *step.pending;
            auto snap = adapter->snapshot();
            if (!snap) {
                done = tl::unexpected(snap.error());
            } else if (auto w = store_.replace_snapshot(*step.session_id, *snap); !w) {
                done = tl::unexpected("write snapshot: " + w.error());
            } else {
                done = redo(*adapter, p.operation, p.rule, p.rule_id, p.target);
            }
        }
        if (!done)
            return tl::unexpected("re-apply " +
                                  std::string(step.confirmed ? "confirmed" : "pending") +
                                  " session " + *step.session_id + ": " + done.error());
        rmm_base::log::info(kTarget, "",
                            {{"event", "firewall.session.reapplied"},
                             {"session_id", *step.session_id},
                             {"confirmed", step.confirmed != nullptr}});
    }
    return {};
}

void FirewallDispatch::prune_confirmed(std::optional<std::uint64_t> also_pending) {
    std::optional<std::uint64_t> oldest = also_pending;
    for (const auto& [id, s] : sessions_)
        if (!oldest || s.seq < *oldest) oldest = s.seq;
    std::vector<ConfirmedChange> kept;
    for (auto& c : confirmed_) {
        if (oldest && c.seq > *oldest) {
            kept.push_back(std::move(c));
        } else {
            (void)store_.delete_confirmed(c.session_id);
        }
    }
    confirmed_ = std::move(kept);
}

tl::expected<void, std::string> FirewallDispatch::restore_from_snapshot(const std::string& id,
                                                                        FirewallEngineKind engine,
                                                                        std::uint64_t seq) {
    auto adapter = select_adapter(engine, host_.runner);
    if (!adapter) return tl::unexpected(std::string("no firewall engine detected"));
    auto snap = store_.read_snapshot(id);
    if (!snap) return tl::unexpected("read snapshot: " + snap.error());
    if (auto r = adapter->restore(*snap); !r) return r;
    return replay_after(seq, engine);
}

SessionRecord FirewallDispatch::record_of(const std::string& id, const Session& s) const {
    return {id,
            s.engine,
            s.deadline,
            s.seq,
            ConfirmedChange{id, s.seq, s.engine, s.operation, s.rule, s.rule_id, s.target},
            s.saved_since};
}

void FirewallDispatch::mark_saved(FirewallEngineKind engine) {
    for (auto& [id, s] : sessions_) {
        if (s.engine != engine || s.saved_since) continue;
        {
            std::lock_guard m(map_mutex_);
            s.saved_since = true;
        }
        if (auto w = store_.write_session(record_of(id, s)); !w)
            rmm_base::log::warn(kTarget, "",
                                {{"event", "firewall.session.record_write_err"},
                                 {"session_id", id},
                                 {"error", w.error()}});
    }
}

void FirewallDispatch::resave(const std::string& id, FirewallEngineKind engine) {
    auto adapter = select_adapter(engine, host_.runner);
    if (!adapter) return;
    if (auto p = adapter->persist(); !p) {
        rmm_base::log::warn(
            kTarget, "",
            {{"event", "firewall.session.resave_err"}, {"session_id", id}, {"error", p.error()}});
        return;
    }
    rmm_base::log::info(kTarget, "", {{"event", "firewall.session.resaved"}, {"session_id", id}});
    mark_saved(engine);
}

tl::expected<ApplyResult, std::string> FirewallDispatch::apply_blocking(
    const std::string& id, const std::string& operation, const std::optional<FirewallRule>& rule,
    const std::optional<std::string>& rule_id, std::uint32_t delay, std::uint64_t& seq) {
    std::lock_guard lk(op_mutex_);
    const auto engine = host_.detect_engine(*host_.runner);
    if (engine == FirewallEngineKind::None)
        return tl::unexpected(std::string("no firewall engine detected"));
    auto adapter = select_adapter(engine, host_.runner);
    auto snap = adapter->snapshot();
    if (!snap) return tl::unexpected(snap.error());
    if (auto w = store_.write_snapshot(id, *snap); !w)
        return tl::unexpected("write snapshot: " + w.error());
    // With an older session pending, this change may have to be made again after that
    // session's restore: remember which rule a positional id names now.
    std::optional<RuleKey> target;
    if (!sessions_.empty() && rule_id && (operation == "delete" || operation == "edit"))
        target = listed_key(*rule_id);
    Session session{engine,  next_seq(),       time_->unix_seconds() + delay, operation, rule,
                    rule_id, std::move(target)};
    if (auto w = store_.write_session(record_of(id, session)); !w)
        return tl::unexpected("write snapshot: " + w.error());
    auto fail = [&](std::string text) -> tl::expected<ApplyResult, std::string> {
        (void)store_.delete_session(id);
        return tl::unexpected(std::move(text));
    };
    std::optional<std::string> native_id;
    if (operation == "add") {
        if (!rule) return fail("missing rule for add");
        auto r = adapter->add(*rule);
        if (!r) return fail(r.error());
        native_id = std::move(*r);
    } else if (operation == "delete") {
        if (!rule_id) return fail("missing rule_id for delete");
        if (auto r = adapter->remove(*rule_id); !r) return fail(r.error());
    } else if (operation == "edit") {
        if (!rule) return fail("missing rule for edit");
        if (!rule_id) return fail("missing rule_id for edit");
        auto r = adapter->replace(*rule_id, *rule);
        if (!r) return fail(r.error());
        native_id = std::move(*r);
    } else {
        return fail("unknown operation " + operation);
    }
    seq = session.seq;
    {
        std::lock_guard m(map_mutex_);
        sessions_[id] = std::move(session);
    }
    return ApplyResult{fr::rfc3339_now(*time_), std::move(native_id)};
}

asio::awaitable<tl::expected<ApplyResult, std::string>> FirewallDispatch::apply(
    std::string session_id, std::string operation, std::optional<FirewallRule> rule,
    std::optional<std::string> rule_id, std::uint32_t auto_revert_seconds) {
    auto self = shared_from_this();
    auto seq = std::make_shared<std::uint64_t>(0);
    auto job = [self, session_id, operation, rule, rule_id, auto_revert_seconds, seq] {
        return self->apply_blocking(session_id, operation, rule, rule_id, auto_revert_seconds,
                                    *seq);
    };
    auto op = rt::spawn_blocking(job);
    auto result = co_await std::move(op);
    if (result) {
        asio::co_spawn(ex_, self->timer(session_id, *seq, auto_revert_seconds), asio::detached);
    }
    co_return result;
}

asio::awaitable<void> FirewallDispatch::timer(std::string id, std::uint64_t seq,
                                              std::uint32_t delay) {
    auto self = shared_from_this();
    co_await rt::sleep(*self->time_, std::chrono::seconds(delay));
    auto job = [self, id, seq] { self->expire_blocking(id, seq); };
    auto op = rt::spawn_blocking(job);
    co_await std::move(op);
}

void FirewallDispatch::expire_blocking(const std::string& id, std::uint64_t seq) {
    std::lock_guard lk(op_mutex_);
    Session s;
    {
        std::lock_guard m(map_mutex_);
        auto it = sessions_.find(id);
        if (it == sessions_.end() || it->second.seq != seq) return;
        // Looked up, not removed: a confirm arriving during the restore still finds it.
        s = it->second;
    }
    auto restored = restore_from_snapshot(id, s.engine, seq);
    bool revert_waits = false;
    {
        std::lock_guard m(map_mutex_);
        sessions_.erase(id);
        revert_waits = reverts_waiting_.count(id) != 0;
    }
    (void)store_.delete_session(id);
    // A revert that arrived during the restore restores again from the snapshot: it is kept
    // for it, with the changes made after this session.
    if (revert_waits) kept_for_revert_[id] = s;
    if (restored) {
        if (!revert_waits) (void)store_.delete_snapshot(id);
        if (s.saved_since) resave(id, s.engine);
        rmm_base::log::info(kTarget, "",
                            {{"event", "firewall.session.expired"}, {"session_id", id}});
        notify({id, "expired", std::nullopt});
    } else {
        rmm_base::log::warn(kTarget, "",
                            {{"event", "firewall.session.revert_err"},
                             {"session_id", id},
                             {"error", restored.error()}});
        notify({id, "error", restored.error()});
    }
    prune_confirmed(revert_waits ? std::optional<std::uint64_t>(seq) : std::nullopt);
}

asio::awaitable<tl::expected<std::string, std::string>> FirewallDispatch::confirm(
    std::string session_id) {
    auto self = shared_from_this();
    auto job = [self, session_id]() -> tl::expected<std::string, std::string> {
        std::optional<Session> found;
        {
            std::lock_guard m(self->map_mutex_);
            if (auto it = self->sessions_.find(session_id); it != self->sessions_.end())
                found = it->second;
        }
        if (!found) return tl::unexpected(std::string("session not active or already finalized"));
        // Waits for a restore of its timer that is under way.
        std::lock_guard lk(self->op_mutex_);
        auto it = self->sessions_.find(session_id);
        if (it == self->sessions_.end() || it->second.seq != found->seq) {
            // Its timer restored it meanwhile: the state the engine has now is made
            // permanent, and the timer's notice stands.
            auto adapter = select_adapter(found->engine, self->host_.runner);
            if (auto p = adapter->persist(); !p) return tl::unexpected(p.error());
            self->mark_saved(found->engine);
            (void)self->store_.delete_snapshot(session_id);
            return fr::rfc3339_now(*self->time_);
        }
        auto adapter = select_adapter(it->second.engine, self->host_.runner);
        if (auto p = adapter->persist(); !p) return tl::unexpected(p.error());
        const Session s = it->second;
        {
            std::lock_guard m(self->map_mutex_);
            self->sessions_.erase(it);
        }
        (void)self->store_.delete_snapshot(session_id);
        (void)self->store_.delete_session(session_id);
        self->mark_saved(s.engine);
        // A restore of a session applied before this one makes this change again.
        bool older_pending = false;
        for (const auto& [id, other] : self->sessions_) older_pending |= other.seq < s.seq;
        if (older_pending) {
            ConfirmedChange c{session_id, s.seq,     s.engine, s.operation,
                              s.rule,     s.rule_id, s.target};
            if (auto w = self->store_.write_confirmed(c); !w)
                rmm_base::log::warn(kTarget, "",
                                    {{"event", "firewall.session.confirmed_write_err"},
                                     {"session_id", session_id},
                                     {"error", w.error()}});
            self->confirmed_.push_back(std::move(c));
            std::sort(self->confirmed_.begin(), self->confirmed_.end(),
                      [](const auto& a, const auto& b) { return a.seq < b.seq; });
        }
        return fr::rfc3339_now(*self->time_);
    };
    auto op = rt::spawn_blocking(job);
    auto r = co_await std::move(op);
    co_return r;
}

asio::awaitable<tl::expected<std::string, std::string>> FirewallDispatch::revert(
    std::string session_id) {
    auto self = shared_from_this();
    auto job = [self, session_id]() -> tl::expected<std::string, std::string> {
        {
            std::lock_guard m(self->map_mutex_);
            if (self->sessions_.count(session_id) == 0)
                return tl::unexpected(std::string("session not active"));
            ++self->reverts_waiting_[session_id];
        }
        // Waits for a restore of its timer that is under way.
        std::lock_guard lk(self->op_mutex_);
        {
            std::lock_guard m(self->map_mutex_);
            if (auto w = self->reverts_waiting_.find(session_id);
                w != self->reverts_waiting_.end() && --w->second == 0)
                self->reverts_waiting_.erase(w);
        }
        Session s;
        if (auto it = self->sessions_.find(session_id); it != self->sessions_.end()) {
            s = it->second;
            {
                std::lock_guard m(self->map_mutex_);
                self->sessions_.erase(it);
            }
            (void)self->store_.delete_session(session_id);
        } else if (auto k = self->kept_for_revert_.find(session_id);
                   k != self->kept_for_revert_.end()) {
            // Its timer restored it meanwhile and left the snapshot: restored again from it
            // (a confirm in between has removed the snapshot, and the read fails).
            s = std::move(k->second);
            self->kept_for_revert_.erase(k);
        } else {
            return tl::unexpected(std::string("session not active"));
        }
        auto restored = self->restore_from_snapshot(session_id, s.engine, s.seq);
        self->prune_confirmed();
        if (!restored) return tl::unexpected(restored.error());
        (void)self->store_.delete_snapshot(session_id);
        if (s.saved_since) self->resave(session_id, s.engine);
        self->notify({session_id, "manual", std::nullopt});
        return fr::rfc3339_now(*self->time_);
    };
    auto op = rt::spawn_blocking(job);
    auto r = co_await std::move(op);
    co_return r;
}

std::size_t FirewallDispatch::restore_persisted() {
    std::lock_guard lk(op_mutex_);
    for (auto& c : store_.list_confirmed()) {
        last_seq_ = std::max(last_seq_, c.seq);
        const bool known = std::any_of(confirmed_.begin(), confirmed_.end(),
                                       [&](const auto& k) { return k.session_id == c.session_id; });
        if (!known) confirmed_.push_back(std::move(c));
    }
    std::sort(confirmed_.begin(), confirmed_.end(),
              [](const auto& a, const auto& b) { return a.seq < b.seq; });
    // Newest first: an older snapshot holds none of the newer sessions' changes, and a newer
    // session that stays pending is known before an older one's restore makes it again.
    auto persisted = store_.list_sessions();
    std::stable_sort(persisted.begin(), persisted.end(),
                     [](const auto& a, const auto& b) { return a.seq > b.seq; });
    const std::int64_t now = time_->unix_seconds();
    std::size_t restored = 0;
    std::optional<std::uint64_t> oldest_failed;
    for (const auto& s : persisted) {
        last_seq_ = std::max(last_seq_, s.seq);
        if (sessions_.count(s.session_id)) continue;
        if (s.change && s.deadline_unix > now) {
            const auto& c = *s.change;
            {
                std::lock_guard m(map_mutex_);
                sessions_[s.session_id] =
                    Session{s.engine, s.seq,     s.deadline_unix, c.operation,
                            c.rule,   c.rule_id, c.target,        s.saved_since};
            }
            const auto left = static_cast<std::uint32_t>(std::min<std::int64_t>(
                s.deadline_unix - now, std::numeric_limits<std::uint32_t>::max()));
            rmm_base::log::info(kTarget, "",
                                {{"event", "firewall.session.pending_at_start"},
                                 {"session_id", s.session_id},
                                 {"seconds_left", left}});
            asio::co_spawn(ex_, timer(s.session_id, s.seq, left), asio::detached);
            continue;
        }
        auto r = restore_from_snapshot(s.session_id, s.engine, s.seq);
        if (r) {
            (void)store_.delete_snapshot(s.session_id);
            (void)store_.delete_session(s.session_id);
            ++restored;
            if (s.saved_since) resave(s.session_id, s.engine);
            rmm_base::log::info(
                kTarget, "",
                {{"event", "firewall.session.restored_at_start"}, {"session_id", s.session_id}});
            notify({s.session_id, "expired", std::nullopt});
        } else {
            if (!oldest_failed || s.seq < *oldest_failed) oldest_failed = s.seq;
            rmm_base::log::warn(kTarget, "",
                                {{"event", "firewall.session.restore_at_start_err"},
                                 {"session_id", s.session_id},
                                 {"error", r.error()}});
            notify({s.session_id, "error", r.error()});
        }
    }
    prune_confirmed(oldest_failed);
    return restored;
}

}  // namespace rmm_firewall
