// Spawned tasks: strand, abort signal, completion and joining.
#include <rmm_base/rt/task.hpp>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace rmm_base::rt {

namespace asio = boost::asio;

std::string JoinError::to_string() const {
    if (kind == Kind::Aborted) return "task was aborted";
    std::string what = "unknown exception";
    if (exception) {
        try {
            std::rethrow_exception(exception);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
    }
    return "task failed: " + what;
}

namespace detail {

struct TaskStateBase::Control {
    Executor strand;
    asio::cancellation_signal signal;  // emitted on the strand only
};

TaskStateBase::TaskStateBase() = default;
TaskStateBase::~TaskStateBase() = default;

void spawn_task(const Executor& ex, const std::shared_ptr<TaskStateBase>& state,
                asio::awaitable<void> body) {
    state->control = std::make_unique<TaskStateBase::Control>();
    state->control->strand = asio::make_strand(ex);
    auto done = [state](std::exception_ptr e) {
        Wakeups w;
        {
            std::lock_guard lk(state->mu);
            state->finished = true;
            state->exception = std::move(e);
            w = state->joiners.wake_all();
        }
        w.fire();
    };
    asio::co_spawn(state->control->strand, std::move(body),
                   asio::bind_cancellation_slot(state->control->signal.slot(), std::move(done)));
}

void abort_task(const std::shared_ptr<TaskStateBase>& state) {
    {
        std::lock_guard lk(state->mu);
        if (state->finished || state->abort_requested) return;
        state->abort_requested = true;
    }
    // The task's cancellation state belongs to its strand: emit there. Once emitted it
    // stays cancelled, so every later co_await of the task throws as well.
    asio::post(state->control->strand, [state] {
        {
            std::lock_guard lk(state->mu);
            if (state->finished) return;
        }
        state->control->signal.emit(asio::cancellation_type::terminal);
    });
}

bool task_finished(const std::shared_ptr<TaskStateBase>& state) {
    std::lock_guard lk(state->mu);
    return state->finished;
}

asio::awaitable<std::optional<JoinError>> wait_task(std::shared_ptr<TaskStateBase> state) {
    for (;;) {
        std::unique_lock lk(state->mu);
        if (state->finished) {
            if (!state->exception) co_return std::nullopt;
            if (state->abort_requested)
                co_return JoinError{JoinError::Kind::Aborted, state->exception};
            co_return JoinError{JoinError::Kind::Failed, state->exception};
        }
        co_await state->joiners.wait(lk, state);
    }
}

}  // namespace detail

}  // namespace rmm_base::rt
