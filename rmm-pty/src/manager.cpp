#include "rmm_pty/manager.hpp"

#include <random>

#include <rmm_base/log.hpp>
#include <rmm_base/rt.hpp>
#include <rmm_base/text.hpp>
#include <rmm_common/ids.hpp>

namespace rmm_pty::manager {
namespace {

namespace asio = boost::asio;
namespace rt = rmm_base::rt;
namespace log = rmm_base::log;
constexpr std::string_view kTarget = "rmm_pty::manager";

asio::awaitable<void> reap(std::weak_ptr<SessionManager> registry, session::Session session) {
    auto closed = session.wait_closed();
    co_await std::move(closed);
    auto locked = registry.lock();
    if (!locked) co_return;
    locked->on_exit(session.id());
    log::info(kTarget, "",
              {{"event", "pty.manager.reaped"},
               {"session_id", session.id().str()},
               {"active", static_cast<std::uint64_t>(locked->active_count())}});
}

}  // namespace

SessionManager::SessionManager(std::size_t cap)
    : cap_(cap == 0 ? 1 : cap), salt_(std::random_device{}()) {}

std::shared_ptr<SessionManager> SessionManager::make(std::size_t cap) {
    return std::shared_ptr<SessionManager>(new SessionManager(cap));
}

SessionManager::Shard& SessionManager::shard_of(const types::SessionId& id) const {
    std::size_t h = std::hash<std::string>{}(id.str()) ^ salt_;
    h ^= h >> 17;
    h *= 0x9E3779B97F4A7C15ULL;
    h ^= h >> 29;
    return shards_[h % kShards];
}

std::size_t SessionManager::active_count() const {
    std::size_t n = 0;
    for (auto& shard : shards_) {
        std::shared_lock lk(shard.mu);
        n += shard.map.size();
    }
    return n;
}

std::optional<session::Session> SessionManager::find(const types::SessionId& id) const {
    auto& shard = shard_of(id);
    std::shared_lock lk(shard.mu);
    auto it = shard.map.find(id.str());
    if (it == shard.map.end()) return std::nullopt;
    return it->second.session;
}

asio::awaitable<tl::expected<session::Session, RmmError>> SessionManager::open(
    types::SessionSpec spec, session::SessionContext ctx) {
    using Result = tl::expected<session::Session, RmmError>;
    const types::SessionId id = spec.session_id;
    if (!rmm_common::ids::is_uuid_like(id.str()))
        co_return Result(tl::unexpect,
                         RmmError::pty_error("invalid session_id (must be a canonical UUID): " +
                                             rmm_base::text::debug_quote(id.str())));
    if (find(id))
        co_return Result(tl::unexpect, RmmError::pty_error("session already exists: " + id.str()));
    if (active_count() >= cap_)
        co_return Result(tl::unexpect,
                         RmmError::pty_error("max concurrent terminal sessions reached (" +
                                             std::to_string(cap_) + ")"));
    auto released_op = wait_released(id);
    const bool released = co_await std::move(released_op);
    if (!released)
        co_return Result(tl::unexpect, RmmError::pty_error("session already exists: " + id.str()));
    auto open_op = session::Session::open(std::move(spec), std::move(ctx));
    auto opened = co_await std::move(open_op);
    if (!opened) co_return Result(tl::unexpect, opened.error());
    {
        auto& shard = shard_of(id);
        std::unique_lock lk(shard.mu);
        shard.map.insert_or_assign(id.str(), SessionEntry{*opened});
    }
    {
        std::lock_guard lk(released_mu_);
        std::erase_if(earlier_, [](const auto& e) { return e.second.expired(); });
        earlier_[id.str()] = opened->inner()->release_marker;
    }
    log::info(kTarget, "",
              {{"event", "pty.manager.open"},
               {"session_id", id.str()},
               {"active", static_cast<std::uint64_t>(active_count())},
               {"cap", static_cast<std::uint64_t>(cap_)}});
    auto here = co_await asio::this_coro::executor;
    rt::Executor ex = here;
    if (auto* runtime = rt::Runtime::current()) ex = runtime->executor();
    rt::spawn(ex, reap(weak_from_this(), *opened));
    co_return *opened;
}

asio::awaitable<bool> SessionManager::wait_released(const types::SessionId& id) {
    std::weak_ptr<const int> earlier;
    {
        std::lock_guard lk(released_mu_);
        auto it = earlier_.find(id.str());
        if (it == earlier_.end()) co_return true;
        earlier = it->second;
    }
    for (int i = 0; i < 500 && !earlier.expired(); ++i)
        co_await rt::sleep(std::chrono::milliseconds(10));
    co_return earlier.expired();
}

asio::awaitable<tl::expected<session::InputOutcome, RmmError>> SessionManager::input(
    types::SessionId id, std::string bytes) {
    using Result = tl::expected<session::InputOutcome, RmmError>;
    auto found = find(id);
    if (!found)
        co_return Result(tl::unexpect, RmmError::pty_error("session not found: " + id.str()));
    auto op = found->write_input(std::move(bytes));
    auto r = co_await std::move(op);
    co_return r;
}

asio::awaitable<tl::expected<void, RmmError>> SessionManager::resize(types::SessionId id,
                                                                     std::uint16_t cols,
                                                                     std::uint16_t rows) {
    using Result = tl::expected<void, RmmError>;
    auto found = find(id);
    if (!found)
        co_return Result(tl::unexpect, RmmError::pty_error("session not found: " + id.str()));
    auto op = found->resize(cols, rows);
    auto r = co_await std::move(op);
    co_return r;
}

std::optional<std::size_t> SessionManager::close(const types::SessionId& id) {
    std::optional<session::Session> removed;
    {
        auto& shard = shard_of(id);
        std::unique_lock lk(shard.mu);
        auto it = shard.map.find(id.str());
        if (it != shard.map.end()) {
            removed = std::move(it->second.session);
            shard.map.erase(it);
        }
    }
    if (!removed) {
        log::debug(kTarget, "close for unknown session \u2014 no-op",
                   {{"event", "pty.manager.close.ghost"}, {"session_id", id.str()}});
        return std::nullopt;
    }
    removed->inner()->closed.cancel();
    const std::size_t left = active_count();
    log::info(kTarget, "",
              {{"event", "pty.manager.close"},
               {"session_id", id.str()},
               {"active", static_cast<std::uint64_t>(left)}});
    return left;
}

void SessionManager::on_exit(const types::SessionId& id) {
    auto& shard = shard_of(id);
    std::optional<session::Session> dropped;
    std::unique_lock lk(shard.mu);
    auto it = shard.map.find(id.str());
    if (it == shard.map.end()) return;
    dropped = std::move(it->second.session);
    shard.map.erase(it);
    lk.unlock();
}

}  // namespace rmm_pty::manager
