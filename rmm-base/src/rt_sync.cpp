// Wait queue, Notify and CancellationToken.
#include <rmm_base/rt/sync.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <atomic>

namespace rmm_base::rt {

namespace asio = boost::asio;

namespace detail {

// One waiting coroutine. It waits on a private one-slot channel: the channel gives the
// wait cancellation support and lets the io_context destroy the pending wait at shutdown.
using WakeChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct Waiter {
    asio::any_io_executor ex;
    std::shared_ptr<WakeChannel> ch;
    bool woken = false;   // guarded by the owner's mutex
    bool by_all = false;  // woken by wake_all (no pass-on)
};

Wakeups::~Wakeups() {
    fire_noexcept();
}

void Wakeups::fire_noexcept() noexcept {
    try {
        fire();
    } catch (...) {
    }
}

void Wakeups::fire() {
    for (auto& w : waiters_) {
        // Posted, so the waiter never resumes inside the caller's notify/cancel call.
        asio::post(w->ex, [ch = w->ch] { ch->try_send(boost::system::error_code{}); });
    }
    waiters_.clear();
}

Wakeups WaitQueue::wake_one() {
    Wakeups out;
    if (!waiters_.empty()) {
        auto w = std::move(waiters_.front());
        waiters_.pop_front();
        w->woken = true;
        out.waiters_.push_back(std::move(w));
    }
    return out;
}

Wakeups WaitQueue::wake_all() {
    Wakeups out;
    out.waiters_.reserve(waiters_.size());
    for (auto& w : waiters_) {
        w->woken = true;
        w->by_all = true;
        out.waiters_.push_back(std::move(w));
    }
    waiters_.clear();
    return out;
}

// Runs when the waiting coroutine leaves wait() by any path, including the destruction of
// its frame at shutdown: unregisters it, or passes on a wake-up it did not consume.
struct WaitGuard {
    WaitQueue* queue;
    std::mutex* mu;
    std::shared_ptr<Waiter> waiter;
    std::shared_ptr<void> keepalive;
    bool* permit;
    bool consumed = false;

    ~WaitGuard() {
        if (consumed) return;
        Wakeups pass;
        {
            std::lock_guard lk(*mu);
            if (!waiter->woken) {
                queue->waiters_.remove(waiter);
            } else if (!waiter->by_all) {
                pass = queue->wake_one();
                if (pass.empty() && permit) *permit = true;
            }
        }
        try {
            pass.fire();
        } catch (...) {
        }
    }
};

asio::awaitable<boost::system::error_code> WaitQueue::wait_or_error(
    std::unique_lock<std::mutex>& lock, std::shared_ptr<void> keepalive,
    bool* permit_if_unclaimed) {
    // Nothing here suspends before the waiter is registered and the lock released.
    auto ex = co_await asio::this_coro::executor;
    auto w = std::make_shared<Waiter>();
    w->ex = ex;
    w->ch = std::make_shared<WakeChannel>(ex, 1);
    waiters_.push_back(w);
    std::mutex* mu = lock.mutex();
    lock.unlock();
    WaitGuard guard{this, mu, w, std::move(keepalive), permit_if_unclaimed};
    auto [ec] = co_await w->ch->async_receive(asio::as_tuple(asio::use_awaitable));
    if (!ec) guard.consumed = true;
    co_return ec;
}

asio::awaitable<void> WaitQueue::wait(std::unique_lock<std::mutex>& lock,
                                      std::shared_ptr<void> keepalive, bool* permit_if_unclaimed) {
    const auto ec = co_await wait_or_error(lock, std::move(keepalive), permit_if_unclaimed);
    if (ec) throw boost::system::system_error(ec);
}

}  // namespace detail

// ---- Notify ---------------------------------------------------------------------------

struct Notify::State {
    std::mutex mu;
    bool permit = false;
    detail::WaitQueue q;
};

Notify::Notify() : state_(std::make_shared<State>()) {}

void Notify::notify_one() const {
    std::unique_lock lk(state_->mu);
    auto w = state_->q.wake_one();
    if (w.empty()) state_->permit = true;
    lk.unlock();
    w.fire();
}

void Notify::notify_waiters() const {
    std::unique_lock lk(state_->mu);
    auto w = state_->q.wake_all();
    lk.unlock();
    w.fire();
}

asio::awaitable<boost::system::error_code> Notify::wait_notified() const {
    auto s = state_;
    std::unique_lock lk(s->mu);
    if (s->permit) {
        s->permit = false;
        co_return boost::system::error_code{};
    }
    co_return co_await s->q.wait_or_error(lk, s, &s->permit);
}

asio::awaitable<void> Notify::notified() const {
    const auto ec = co_await wait_notified();
    if (ec) throw boost::system::system_error(ec);
}

asio::awaitable<bool> Notify::notified_unless_aborted() const {
    const auto ec = co_await wait_notified();
    co_return !ec;
}

// ---- CancellationToken ------------------------------------------------------------------

struct CancellationToken::State {
    std::mutex mu;
    std::atomic<bool> cancelled{false};
    detail::WaitQueue q;
    std::vector<std::weak_ptr<State>> children;
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

CancellationToken CancellationToken::child_token() const {
    auto child = std::make_shared<State>();
    {
        std::lock_guard lk(state_->mu);
        if (!state_->cancelled.load()) {
            auto& kids = state_->children;
            kids.erase(
                std::remove_if(kids.begin(), kids.end(), [](const auto& k) { return k.expired(); }),
                kids.end());
            kids.push_back(child);
            return CancellationToken(std::move(child));
        }
    }
    child->cancelled.store(true);
    return CancellationToken(std::move(child));
}

void CancellationToken::cancel() const {
    // Iterative, so deep chains of child tokens need no deep stack.
    std::vector<std::shared_ptr<State>> pending{state_};
    while (!pending.empty()) {
        auto s = std::move(pending.back());
        pending.pop_back();
        detail::Wakeups w;
        {
            std::lock_guard lk(s->mu);
            if (s->cancelled.load()) continue;
            s->cancelled.store(true);
            w = s->q.wake_all();
            for (auto& k : s->children)
                if (auto sp = k.lock()) pending.push_back(std::move(sp));
            s->children.clear();
        }
        w.fire();
    }
}

bool CancellationToken::is_cancelled() const noexcept {
    return state_->cancelled.load();
}

asio::awaitable<boost::system::error_code> CancellationToken::wait_cancelled() const {
    auto s = state_;
    for (;;) {
        std::unique_lock lk(s->mu);
        if (s->cancelled.load()) co_return boost::system::error_code{};
        const auto ec = co_await s->q.wait_or_error(lk, s);
        if (ec) co_return ec;
    }
}

asio::awaitable<void> CancellationToken::cancelled() const {
    const auto ec = co_await wait_cancelled();
    if (ec) throw boost::system::system_error(ec);
}

asio::awaitable<bool> CancellationToken::cancelled_unless_aborted() const {
    const auto ec = co_await wait_cancelled();
    co_return !ec;
}

// ---- Semaphore ------------------------------------------------------------------------

struct Semaphore::State {
    std::mutex mu;
    std::size_t permits = 0;
    detail::WaitQueue q;
};

void Semaphore::Permit::release() noexcept {
    if (!owner_) return;
    auto s = std::static_pointer_cast<Semaphore::State>(std::move(owner_));
    owner_.reset();
    try {
        std::unique_lock lk(s->mu);
        ++s->permits;
        auto w = s->q.wake_one();
        lk.unlock();
        w.fire();
    } catch (...) {
    }
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<State>()) {
    state_->permits = permits;
}

asio::awaitable<Semaphore::Permit> Semaphore::acquire() const {
    auto s = state_;
    for (;;) {
        std::unique_lock lk(s->mu);
        if (s->permits > 0) {
            --s->permits;
            co_return Permit(std::static_pointer_cast<void>(s));
        }
        co_await s->q.wait(lk, s);
    }
}

std::optional<Semaphore::Permit> Semaphore::try_acquire() const {
    std::lock_guard lk(state_->mu);
    if (state_->permits == 0) return std::nullopt;
    --state_->permits;
    return Permit(std::static_pointer_cast<void>(state_));
}

std::size_t Semaphore::available_permits() const {
    std::lock_guard lk(state_->mu);
    return state_->permits;
}

}  // namespace rmm_base::rt
