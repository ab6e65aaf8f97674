#include "rmm_firewall/firewall_dispatch.hpp"

#include <ctime>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <rmm_base/log.hpp>
#include <rmm_base/rt/timer.hpp>
#include <rmm_platform_linux/security/firewall.hpp>

namespace rmm_firewall {

namespace asio = boost::asio;
namespace rt = rmm_base::rt;
namespace fw = rmm_platform_linux::security::firewall;
namespace fr = rmm_platform_linux::security::firewall_rule;

namespace {
constexpr std::string_view kTarget = "rmm_firewall::firewall_dispatch";
}

FirewallDispatch::FirewallDispatch(rt::Executor ex, FirewallDispatchConfig config,
                                   RevertNoticeChannel notices)
    : ex_(std::move(ex)),
      store_(config.snapshot_dir),
      runner_(config.runner ? config.runner : fw::system_firewall_runner()),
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
    std::lock_guard lk(op_mutex_);
    return sessions_.count(session_id) != 0;
}

tl::expected<void, std::string> FirewallDispatch::restore_from_snapshot(const std::string& id,
                                                                        FirewallEngineKind engine) {
    auto adapter = select_adapter(engine, runner_);
    if (!adapter) return tl::unexpected(std::string("no firewall engine detected"));
    auto snap = store_.read_snapshot(id);
    if (!snap) return tl::unexpected("read snapshot: " + snap.error());
    return adapter->restore(*snap);
}

tl::expected<ApplyResult, std::string> FirewallDispatch::apply_blocking(
    const std::string& id, const std::string& operation, const std::optional<FirewallRule>& rule,
    const std::optional<std::string>& rule_id, std::uint32_t delay, std::uint64_t& generation) {
    std::lock_guard lk(op_mutex_);
    if (sessions_.count(id)) return tl::unexpected("session " + id + " is already pending");
    const auto engine = fw::detect_engine(*runner_);
    if (engine == FirewallEngineKind::None)
        return tl::unexpected(std::string("no firewall engine detected"));
    auto adapter = select_adapter(engine, runner_);
    auto snap = adapter->snapshot();
    if (!snap) return tl::unexpected(snap.error());
    if (auto w = store_.write_snapshot(id, *snap); !w)
        return tl::unexpected("write snapshot: " + w.error());
    const std::int64_t deadline = static_cast<std::int64_t>(std::time(nullptr)) + delay;
    if (auto w = store_.write_session({id, engine, deadline}); !w)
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
    generation = next_generation_++;
    sessions_[id] = Session{engine, generation};
    return ApplyResult{fr::rfc3339_now(), std::move(native_id)};
}

asio::awaitable<tl::expected<ApplyResult, std::string>> FirewallDispatch::apply(
    std::string session_id, std::string operation, std::optional<FirewallRule> rule,
    std::optional<std::string> rule_id, std::uint32_t auto_revert_seconds) {
    const std::uint32_t delay = std::min(auto_revert_seconds, kMaxAutoRevertSeconds);
    auto self = shared_from_this();
    auto gen = std::make_shared<std::uint64_t>(0);
    auto job = [self, session_id, operation, rule, rule_id, delay, gen] {
        return self->apply_blocking(session_id, operation, rule, rule_id, delay, *gen);
    };
    auto op = rt::spawn_blocking(job);
    auto result = co_await std::move(op);
    if (result) {
        asio::co_spawn(ex_, self->timer(session_id, *gen, delay), asio::detached);
    }
    co_return result;
}

asio::awaitable<void> FirewallDispatch::timer(std::string id, std::uint64_t generation,
                                              std::uint32_t delay) {
    auto self = shared_from_this();
    co_await rt::sleep(std::chrono::seconds(delay));
    auto job = [self, id, generation] { self->expire_blocking(id, generation); };
    auto op = rt::spawn_blocking(job);
    co_await std::move(op);
}

void FirewallDispatch::expire_blocking(const std::string& id, std::uint64_t generation) {
    std::lock_guard lk(op_mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end() || it->second.generation != generation) return;
    const auto engine = it->second.engine;
    // Taken before the restore: a confirm arriving meanwhile finds no session.
    sessions_.erase(it);
    auto restored = restore_from_snapshot(id, engine);
    (void)store_.delete_session(id);
    if (restored) {
        (void)store_.delete_snapshot(id);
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
}

asio::awaitable<tl::expected<std::string, std::string>> FirewallDispatch::confirm(
    std::string session_id) {
    auto self = shared_from_this();
    auto job = [self, session_id]() -> tl::expected<std::string, std::string> {
        std::lock_guard lk(self->op_mutex_);
        auto it = self->sessions_.find(session_id);
        if (it == self->sessions_.end())
            return tl::unexpected(std::string("session not active or already finalized"));
        auto adapter = select_adapter(it->second.engine, self->runner_);
        if (auto p = adapter->persist(); !p) return tl::unexpected(p.error());
        self->sessions_.erase(it);
        (void)self->store_.delete_snapshot(session_id);
        (void)self->store_.delete_session(session_id);
        return fr::rfc3339_now();
    };
    auto op = rt::spawn_blocking(job);
    auto r = co_await std::move(op);
    co_return r;
}

asio::awaitable<tl::expected<std::string, std::string>> FirewallDispatch::revert(
    std::string session_id) {
    auto self = shared_from_this();
    auto job = [self, session_id]() -> tl::expected<std::string, std::string> {
        std::lock_guard lk(self->op_mutex_);
        auto it = self->sessions_.find(session_id);
        if (it == self->sessions_.end()) return tl::unexpected(std::string("session not active"));
        const auto engine = it->second.engine;
        self->sessions_.erase(it);
        (void)self->store_.delete_session(session_id);
        if (auto r = self->restore_from_snapshot(session_id, engine); !r)
            return tl::unexpected(r.error());
        (void)self->store_.delete_snapshot(session_id);
        self->notify({session_id, "manual", std::nullopt});
        return fr::rfc3339_now();
    };
    auto op = rt::spawn_blocking(job);
    auto r = co_await std::move(op);
    co_return r;
}

std::size_t FirewallDispatch::restore_persisted() {
    std::lock_guard lk(op_mutex_);
    std::size_t restored = 0;
    for (const auto& s : store_.list_sessions()) {
        if (sessions_.count(s.session_id)) continue;
        auto r = restore_from_snapshot(s.session_id, s.engine);
        if (r) {
            (void)store_.delete_snapshot(s.session_id);
            (void)store_.delete_session(s.session_id);
            ++restored;
            rmm_base::log::info(
                kTarget, "",
                {{"event", "firewall.session.restored_at_start"}, {"session_id", s.session_id}});
            notify({s.session_id, "expired", std::nullopt});
        } else {
            rmm_base::log::warn(kTarget, "",
                                {{"event", "firewall.session.restore_at_start_err"},
                                 {"session_id", s.session_id},
                                 {"error", r.error()}});
            notify({s.session_id, "error", r.error()});
        }
    }
    return restored;
}

}  // namespace rmm_firewall
