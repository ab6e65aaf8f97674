// Bounded multi-producer channel between tasks.
//
//   rt::Channel<Event> ch(64);
//   co_await ch.send(ev);                 // waits while full; false once closed
//   for (;;) {
//       auto ev = co_await ch.recv();      // nullopt after close() and drained
//       if (!ev) break;
//       ...
//   }
//
// Copies of a Channel share one queue. Safe from any thread; waiting is cancellable.
// In a race, `recv_unless_aborted` is the receive that ends quietly when it loses.
// Items already queued when `close()` is called are still delivered.
#pragma once

#include <rmm_base/rt/sync.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace rmm_base::rt {

template <class T>
class Channel {
  public:
    // `capacity` of 0 is raised to 1.
    explicit Channel(std::size_t capacity) : s_(std::make_shared<State>(capacity ? capacity : 1)) {}

    // Waits while the channel is full; false (and `v` dropped) when it is closed.
    boost::asio::awaitable<bool> send(T v) const {
        auto s = s_;
        for (;;) {
            std::unique_lock lk(s->mu);
            if (s->closed) co_return false;
            if (s->q.size() < s->capacity) {
                s->q.push_back(std::move(v));
                auto w = s->receivers.wake_one();
                lk.unlock();
                w.fire();
                co_return true;
            }
            co_await s->senders.wait(lk, s);
        }
    }

    // Queues `v` when there is room; false when full or closed (`v` is then left as it was).
    bool try_send(T& v) const { return try_send_impl(v); }
    bool try_send(T&& v) const { return try_send_impl(v); }

    // The next item; nullopt once the channel is closed and empty.
    boost::asio::awaitable<std::optional<T>> recv() const {
        std::optional<T> v;
        const auto ec = co_await recv_or_error(v);
        if (ec) throw boost::system::system_error(ec);
        co_return v;
    }

    // As `recv`, but an aborted wait ends quietly: false when the wait was aborted first
    // (nothing is taken and `out` is left as it was); true with the next item in `out`, or
    // with `out` empty once the channel is closed and empty. For a race's branch, whose end
    // nobody reads once it has lost.
    boost::asio::awaitable<bool> recv_unless_aborted(std::optional<T>& out) const {
        const auto ec = co_await recv_or_error(out);
        co_return !ec;
    }

    // Non-waiting receive: an item if one is queued.
    std::optional<T> try_recv() const {
        std::unique_lock lk(s_->mu);
        if (s_->q.empty()) return std::nullopt;
        std::optional<T> v(std::move(s_->q.front()));
        s_->q.pop_front();
        auto w = s_->senders.wake_one();
        lk.unlock();
        w.fire();
        return v;
    }

    // Refuses further sends and wakes every waiter; queued items stay receivable.
    void close() const {
        std::unique_lock lk(s_->mu);
        s_->closed = true;
        auto a = s_->senders.wake_all();
        auto b = s_->receivers.wake_all();
        lk.unlock();
        a.fire();
        b.fire();
    }

    bool is_closed() const {
        std::lock_guard lk(s_->mu);
        return s_->closed;
    }
    std::size_t size() const {
        std::lock_guard lk(s_->mu);
        return s_->q.size();
    }
    std::size_t capacity() const noexcept { return s_->capacity; }

  private:
    struct State {
        explicit State(std::size_t cap) : capacity(cap) {}
        std::mutex mu;
        std::deque<T> q;
        std::size_t capacity;
        bool closed = false;
        detail::WaitQueue senders;
        detail::WaitQueue receivers;
    };

    bool try_send_impl(T& v) const {
        std::unique_lock lk(s_->mu);
        if (s_->closed || s_->q.size() >= s_->capacity) return false;
        s_->q.push_back(std::move(v));
        auto w = s_->receivers.wake_one();
        lk.unlock();
        w.fire();
        return true;
    }

    // Both receives: the next item in `out` (empty once the channel is closed and empty);
    // the error an abort ends the wait with, and then `out` is left as it was.
    boost::asio::awaitable<boost::system::error_code> recv_or_error(std::optional<T>& out) const {
        auto s = s_;
        for (;;) {
            std::unique_lock lk(s->mu);
            if (!s->q.empty()) {
                out.emplace(std::move(s->q.front()));
                s->q.pop_front();
                auto w = s->senders.wake_one();
                lk.unlock();
                w.fire();
                co_return boost::system::error_code{};
            }
            if (s->closed) {
                out.reset();
                co_return boost::system::error_code{};
            }
            const auto ec = co_await s->receivers.wait_or_error(lk, s);
            if (ec) co_return ec;
        }
    }

    std::shared_ptr<State> s_;
};

}  // namespace rmm_base::rt
