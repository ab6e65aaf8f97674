// The asynchronous runtime: one io_context run by N worker threads plus an elastic blocking pool.
//
//   auto rt = rmm_base::rt::Runtime::create();
//   if (!rt) { std::fputs("Failed building the Runtime\n", stderr); return 1; }
//   int status = (*rt)->block_on(main_body());   // main_body(): awaitable<int>
//   rt->reset();                                   // shutdown (see below)
//
// Access: code running on the runtime gets its executor through
// `co_await boost::asio::this_coro::executor`; the blocking pool is reached through
// `spawn_blocking` (which uses `Runtime::current()`). `Runtime::current()` is the one
// process-wide accessor: it names the runtime created most recently and still alive.
//
// Shutdown (destructor or `shutdown()`): the io_context is stopped, so tasks still
// running are dropped at their current suspension point (their frames are destroyed with
// the runtime); work already running on the blocking pool is waited for,
// queued blocking work that has not started is dropped.
//
// Toolchain notes (GCC 12 miscompiles these; the failures are memory corruption):
//  * never create a lambda with captures inside a co_await expression
//    (`co_await spawn_blocking([&] {...})`): name it first (`auto job = [&] {...};
//    co_await spawn_blocking(job);`) -- the closure temporary is destroyed twice;
//  * do not write `co_await` inside a condition or a test macro (`if (co_await f())`,
//    `EXPECT_TRUE(co_await f())`); store the awaited value in a local first.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace rmm_base::rt {

// The executor type of every task of the runtime (and of `boost::asio::awaitable<T>`).
using Executor = boost::asio::any_io_executor;

struct RuntimeOptions {
    // Threads running the io_context; 0 = the hardware threads, at least 2 and at most 4.
    unsigned worker_threads = 0;
    // The blocking pool's cap; 0 = the default (32); threads come with work, go after 10 s
    // idle. Keep long waits (child processes for minutes) on the asynchronous process API.
    unsigned blocking_threads = 0;
};

struct RuntimeError {
    std::string message;
    const std::string& to_string() const noexcept { return message; }
};

class Runtime {
  public:
    // Builds the runtime and starts its threads. Fails (without throwing) when a thread
    // cannot be started.
    [[nodiscard]] static tl::expected<std::unique_ptr<Runtime>, RuntimeError> create(
        RuntimeOptions options = {});

    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The io_context's executor (tasks should run on a strand of it: use rt::spawn).
    Executor executor() const;
    // The blocking pool's executor.
    Executor blocking_executor() const;
    unsigned worker_threads() const noexcept;

    // Runs `root` as the root task on the runtime (on its own strand) and blocks the
    // calling thread until it completes; returns its value. An exception escaping the
    // root task is a programming error: it is rethrown here. Callers make the root
    // return `tl::expected`. Must not be called from a runtime thread.
    template <class T>
    T block_on(boost::asio::awaitable<T> root) {
        if constexpr (std::is_void_v<T>) {
            block_on_void(std::move(root));
        } else {
            std::optional<T> out;
            block_on_void(store_into(std::move(root), out));
            return std::move(*out);
        }
    }

    // Stops the io_context, joins its threads, waits for running blocking work and drops
    // the rest. Idempotent; called by the destructor.
    void shutdown();

    // The runtime created most recently that is still alive, or nullptr.
    static Runtime* current() noexcept;

  private:
    Runtime();
    template <class T>
    static boost::asio::awaitable<void> store_into(boost::asio::awaitable<T> a,
                                                   std::optional<T>& out) {
        out.emplace(co_await std::move(a));
    }
    void block_on_void(boost::asio::awaitable<void> root);

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The blocking pool of `Runtime::current()`, or (without a runtime, e.g. in a test that
// runs a bare io_context) a small process-wide fallback pool.
Executor blocking_executor();

namespace detail {
// Runs `job` on the blocking pool and resumes the awaiting coroutine on its own executor
// once `job` has returned; an exception thrown by `job` is rethrown there. Not
// cancellable: an abort of the awaiting task takes effect at its next suspension point
// after `job` has finished.
boost::asio::awaitable<void> run_blocking(std::function<void()> job);

// Hands the pages of the calling thread's stack below the caller's frame back to the kernel.
// Stack pages stay resident once touched, so without this each thread of the blocking pool
// would keep, for good, the deepest stack any job ever reached on it. `run_blocking` calls it
// after every job.
void release_stack_below_caller() noexcept;
}  // namespace detail

// Runs `fn` on the blocking pool and gives its result; an exception thrown by `fn` is
// rethrown in the awaiting coroutine.
//   auto read = [&] { return read_big_file(path); };
//   auto bytes = co_await rt::spawn_blocking(read);
template <class F, class R = std::invoke_result_t<F&>>
requires(!std::is_void_v<R>) boost::asio::awaitable<R> spawn_blocking(F fn) {
    // The result lives on the heap: the job never refers into a coroutine frame.
    struct Outcome {
        explicit Outcome(F f) : fn(std::move(f)) {}
        F fn;
        std::optional<R> value;
    };
    auto outcome = std::make_shared<Outcome>(std::move(fn));
    auto job = [outcome] { outcome->value.emplace(outcome->fn()); };  // named: see the note above
    co_await detail::run_blocking(job);
    co_return std::move(*outcome->value);
}

template <class F, class R = std::invoke_result_t<F&>>
requires std::is_void_v<R> boost::asio::awaitable<void> spawn_blocking(F fn) {
    auto shared = std::make_shared<F>(std::move(fn));
    auto job = [shared] { (*shared)(); };  // named: see the note above
    co_await detail::run_blocking(job);
}

}  // namespace rmm_base::rt
