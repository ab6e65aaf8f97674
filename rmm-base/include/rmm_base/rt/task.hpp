// Spawned tasks and their handles.
//
//   auto h = rt::spawn(ex, telemetry_loop(cfg, token));     // TaskHandle<void>
//   ...
//   bool finished = co_await h.join_for(std::chrono::seconds(2));  // false: still running
//   h.abort();                                              // stops at its next suspension point
//
// Each task runs on its own strand of the given executor, so its code never runs on two
// threads at once. Dropping a TaskHandle detaches the task (it keeps running).
#pragma once

#include <rmm_base/rt/runtime.hpp>
#include <rmm_base/rt/sync.hpp>
#include <rmm_base/rt/timer.hpp>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace rmm_base::rt {

// Why a task produced no value.
struct JoinError {
    enum class Kind { Aborted, Failed };
    Kind kind = Kind::Failed;
    std::exception_ptr exception;  // Failed: what the task threw
    bool is_aborted() const noexcept { return kind == Kind::Aborted; }
    // "task was aborted" / "task failed: <what()>"
    std::string to_string() const;
};

namespace detail {

struct TaskStateBase {
    TaskStateBase();
    virtual ~TaskStateBase();
    std::mutex mu;
    WaitQueue joiners;
    bool finished = false;
    bool abort_requested = false;
    std::exception_ptr exception;
    struct Control;  // strand + cancellation signal (defined in rt_task.cpp)
    std::unique_ptr<Control> control;
};

template <class T>
struct TaskState : TaskStateBase {
    std::optional<T> value;
};
template <>
struct TaskState<void> : TaskStateBase {};

// co_spawns `body` on a new strand of `ex` with an abortable cancellation slot; marks
// `state` finished (waking joiners) when it ends.
void spawn_task(const Executor& ex, const std::shared_ptr<TaskStateBase>& state,
                boost::asio::awaitable<void> body);
void abort_task(const std::shared_ptr<TaskStateBase>& state);
bool task_finished(const std::shared_ptr<TaskStateBase>& state);
// Waits until finished; then reports the JoinError, if any.
boost::asio::awaitable<std::optional<JoinError>> wait_task(std::shared_ptr<TaskStateBase> state);

template <class T>
boost::asio::awaitable<void> task_body(boost::asio::awaitable<T> a,
                                       std::shared_ptr<TaskState<T>> st) {
    if constexpr (std::is_void_v<T>) {
        co_await std::move(a);
    } else {
        T v = co_await std::move(a);
        std::lock_guard lk(st->mu);
        st->value.emplace(std::move(v));
    }
}

}  // namespace detail

// The handle of a spawned task (move-only).
template <class T = void>
class TaskHandle {
  public:
    TaskHandle() = default;
    TaskHandle(TaskHandle&&) noexcept = default;
    TaskHandle& operator=(TaskHandle&&) noexcept = default;

    bool valid() const noexcept { return static_cast<bool>(state_); }

    // Requests cancellation: the task ends at its next suspension point (the operation
    // it awaits completes with operation_aborted, and every later co_await throws).
    // Safe from any thread; no effect once the task has finished.
    void abort() const {
        if (state_) detail::abort_task(state_);
    }
    bool is_finished() const { return !state_ || detail::task_finished(state_); }

    // Waits for the task and gives its value (once), or why there is none.
    boost::asio::awaitable<tl::expected<T, JoinError>> join() {
        auto st = state_;
        auto err = co_await detail::wait_task(st);
        if (err) co_return tl::unexpected(std::move(*err));
        if constexpr (std::is_void_v<T>) {
            co_return tl::expected<void, JoinError>{};
        } else {
            std::lock_guard lk(st->mu);
            if (!st->value) co_return tl::unexpected(JoinError{JoinError::Kind::Failed, nullptr});
            T v = std::move(*st->value);
            st->value.reset();
            co_return v;
        }
    }

    // Waits at most `d` for the task to finish; true when it has. The task is not
    // aborted when the wait runs out.
    boost::asio::awaitable<bool> join_for(Clock::duration d) const {
        auto st = state_;
        if (!st) co_return true;
        auto r = co_await timeout(wait_finished(st), d);
        co_return r.has_value();
    }

  private:
    template <class U>
    friend TaskHandle<U> spawn(const Executor& ex, boost::asio::awaitable<U> task);
    explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> s) : state_(std::move(s)) {}
    static boost::asio::awaitable<void> wait_finished(std::shared_ptr<detail::TaskState<T>> st) {
        (void)co_await detail::wait_task(st);
    }
    std::shared_ptr<detail::TaskState<T>> state_;
};

// Starts `task` on a new strand of `ex` and returns its handle.
template <class T>
TaskHandle<T> spawn(const Executor& ex, boost::asio::awaitable<T> task) {
    auto st = std::make_shared<detail::TaskState<T>>();
    detail::spawn_task(ex, st, detail::task_body<T>(std::move(task), st));
    return TaskHandle<T>(std::move(st));
}

}  // namespace rmm_base::rt
