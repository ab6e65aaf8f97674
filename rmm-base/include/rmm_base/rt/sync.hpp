// Synchronisation primitives for tasks: Notify, CancellationToken (and the wait queue
// they and rt::Channel are built on).
//
// All of them are safe to use from any thread. Waiting is cancellable: aborting the
// awaiting task (TaskHandle::abort, a timeout) ends the wait with
// boost::system::system_error(operation_aborted). Wake-ups are always posted to the
// waiter's executor, never run inline inside notify/cancel.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace rmm_base::rt {

namespace detail {

struct Waiter;

// Wake-ups collected under the guarding mutex, delivered by `fire()` after unlocking.
class Wakeups {
  public:
    Wakeups() = default;
    Wakeups(Wakeups&&) noexcept = default;
    Wakeups& operator=(Wakeups&& o) noexcept {  // fires what it held before
        if (this != &o) {
            fire_noexcept();
            waiters_ = std::move(o.waiters_);
        }
        return *this;
    }
    ~Wakeups();  // fires what is left
    void fire();
    bool empty() const noexcept { return waiters_.empty(); }

  private:
    friend class WaitQueue;
    void fire_noexcept() noexcept;
    std::vector<std::shared_ptr<Waiter>> waiters_;
};

// A FIFO of waiting coroutines guarded by a mutex owned by the caller. Every member is
// called with that mutex held.
class WaitQueue {
  public:
    WaitQueue() = default;
    WaitQueue(const WaitQueue&) = delete;
    WaitQueue& operator=(const WaitQueue&) = delete;

    // Registers the calling coroutine, releases `lock` and waits for a wake-up; returns
    // with the lock released. `keepalive` must own the mutex and this queue. A waiter that
    // was woken by wake_one but is aborted before it runs passes its wake-up on to the
    // next waiter, or, when there is none, sets `*permit_if_unclaimed` (guarded by the
    // same mutex) if given.
    boost::asio::awaitable<void> wait(std::unique_lock<std::mutex>& lock,
                                      std::shared_ptr<void> keepalive,
                                      bool* permit_if_unclaimed = nullptr);
    // As `wait`, but the error an aborted wait ends with is returned instead of thrown
    // (none: woken, and the wake-up taken).
    boost::asio::awaitable<boost::system::error_code> wait_or_error(
        std::unique_lock<std::mutex>& lock, std::shared_ptr<void> keepalive,
        bool* permit_if_unclaimed = nullptr);

    [[nodiscard]] Wakeups wake_one();
    [[nodiscard]] Wakeups wake_all();
    bool empty() const noexcept { return waiters_.empty(); }

  private:
    friend struct WaitGuard;
    std::list<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace detail

// Wakes one waiting task; with nobody waiting, `notify_one` stores one permit (at most
// one) that the next `notified()` consumes at once.
class Notify {
  public:
    Notify();
    void notify_one() const;
    // Wakes every task waiting now; stores no permit.
    void notify_waiters() const;
    boost::asio::awaitable<void> notified() const;
    // As `notified`, but an aborted wait ends quietly: true once notified, false when the
    // wait was aborted first (a wake-up it did not take goes to the next waiter, or is kept
    // as the permit). For a race's branch, like `CancellationToken::cancelled_unless_aborted`.
    boost::asio::awaitable<bool> notified_unless_aborted() const;

  private:
    struct State;
    // Both waits: takes the permit or waits for a wake-up; the error an abort ends it with.
    boost::asio::awaitable<boost::system::error_code> wait_notified() const;
    std::shared_ptr<State> state_;
};

// A cancellation flag shared by all copies of a token. `child_token()` makes a token that
// is cancelled when this one is (cancelling the child leaves the parent alone).
// Dropping a token does not cancel it.
class CancellationToken {
  public:
    CancellationToken();
    CancellationToken child_token() const;
    void cancel() const;
    bool is_cancelled() const noexcept;
    // Completes once the token is cancelled (at once if it already is).
    boost::asio::awaitable<void> cancelled() const;
    // As `cancelled`, but an aborted wait ends it quietly: true once the token is
    // cancelled, false when the wait was aborted first. For a race's branch, whose end
    // nobody reads once it has lost: an exception there would only be thrown and dropped.
    boost::asio::awaitable<bool> cancelled_unless_aborted() const;
    // True when both are copies of one token.
    bool same_as(const CancellationToken& other) const noexcept { return state_ == other.state_; }

  private:
    struct State;
    explicit CancellationToken(std::shared_ptr<State> s) : state_(std::move(s)) {}
    // Both waits: until the token is cancelled; the error an abort ends it with.
    boost::asio::awaitable<boost::system::error_code> wait_cancelled() const;
    std::shared_ptr<State> state_;
};

// A counting semaphore shared by all copies. `acquire` waits for a permit and returns a
// guard that gives it back when destroyed; waiters are served in arrival order unless a
// permit is taken by a caller that did not have to wait. An aborted wait takes no permit.
class Semaphore {
  public:
    class Permit {
      public:
        Permit() = default;
        Permit(Permit&& o) noexcept : owner_(std::move(o.owner_)) {}
        Permit& operator=(Permit&& o) noexcept {
            if (this != &o) {
                release();
                owner_ = std::move(o.owner_);
            }
            return *this;
        }
        Permit(const Permit&) = delete;
        Permit& operator=(const Permit&) = delete;
        ~Permit() { release(); }
        bool valid() const noexcept { return static_cast<bool>(owner_); }
        // Gives the permit back now (nothing when already given back).
        void release() noexcept;

      private:
        friend class Semaphore;
        explicit Permit(std::shared_ptr<void> owner) : owner_(std::move(owner)) {}
        std::shared_ptr<void> owner_;
    };

    explicit Semaphore(std::size_t permits);
    boost::asio::awaitable<Permit> acquire() const;
    // A permit when one is free now.
    std::optional<Permit> try_acquire() const;
    std::size_t available_permits() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace rmm_base::rt
