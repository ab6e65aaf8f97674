// The runtime: io_context + worker threads + blocking pool.
#include <rmm_base/log.hpp>
#include <rmm_base/rt/runtime.hpp>

#include <rmm_base/rt/blocking_pool.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace rmm_base::rt {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kTarget = "rmm_base::rt";
constexpr unsigned kDefaultBlockingThreads = 32;
// The io_context's threads by default: the hardware threads, at least 2 and at most 4. The
// tasks on them wait for I/O and timers; work that keeps a thread busy goes to the blocking
// pool.
constexpr unsigned kMinWorkers = 2;
constexpr unsigned kMaxDefaultWorkers = 4;
// A blocking-pool thread idle this long ends; the pool makes threads again as work comes.
constexpr std::chrono::seconds kBlockingKeepAlive{10};

std::atomic<Runtime*> g_current{nullptr};

void run_worker(asio::io_context& io) {
    detail::name_this_thread("rt-worker");
    for (;;) {
        try {
            io.run();
            return;
        } catch (const std::exception& e) {
            // A handler let an exception escape; keep the worker alive.
            log::error(kTarget, "handler raised an exception",
                       {{"event", "rt.handler_exception"}, {"error", e.what()}});
        } catch (...) {
            log::error(kTarget, "handler raised an exception", {{"event", "rt.handler_exception"}});
        }
    }
}
}  // namespace

struct Runtime::Impl {
    explicit Impl(unsigned workers, unsigned blocking)
        : io(static_cast<int>(workers)),
          guard(asio::make_work_guard(io)),
          pool(blocking, kBlockingKeepAlive, "rt-blocking"),
          workers(workers) {}

    // Declaration order matters: the pool is destroyed before the io_context, so blocking
    // jobs that are dropped can still release the coroutine frames they hold.
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard;
    detail::BlockingPool pool;
    std::vector<std::thread> threads;
    unsigned workers;
    bool shut_down = false;
    Runtime* previous = nullptr;
};

Runtime::Runtime() = default;

tl::expected<std::unique_ptr<Runtime>, RuntimeError> Runtime::create(RuntimeOptions options) {
    unsigned workers = options.worker_threads;
    if (workers == 0)
        workers = std::clamp(std::thread::hardware_concurrency(), kMinWorkers, kMaxDefaultWorkers);
    unsigned blocking =
        options.blocking_threads ? options.blocking_threads : kDefaultBlockingThreads;
    std::unique_ptr<Runtime> rt(new Runtime());
    try {
        rt->impl_ = std::make_unique<Impl>(workers, blocking);
        auto& impl = *rt->impl_;
        impl.threads.reserve(workers);
        for (unsigned i = 0; i < workers; ++i)
            impl.threads.emplace_back([&io = impl.io] { run_worker(io); });
    } catch (const std::exception& e) {
        if (rt->impl_) rt->shutdown();
        return tl::unexpected(
            RuntimeError{std::string("failed to start the runtime: ") + e.what()});
    }
    rt->impl_->previous = g_current.exchange(rt.get());
    return rt;
}

Runtime::~Runtime() {
    if (!impl_) return;
    shutdown();
    Runtime* self = this;
    g_current.compare_exchange_strong(self, impl_->previous);
}

Executor Runtime::executor() const {
    return impl_->io.get_executor();
}
Executor Runtime::blocking_executor() const {
    return impl_->pool.executor();
}
unsigned Runtime::worker_threads() const noexcept {
    return impl_->workers;
}

void Runtime::shutdown() {
    if (!impl_ || impl_->shut_down) return;
    impl_->shut_down = true;
    impl_->guard.reset();
    impl_->io.stop();
    for (auto& t : impl_->threads)
        if (t.joinable()) t.join();
    // Running blocking work is waited for; work that has not started is dropped.
    impl_->pool.stop();
}

Runtime* Runtime::current() noexcept {
    return g_current.load();
}

void Runtime::block_on_void(asio::awaitable<void> root) {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::exception_ptr error;
    asio::co_spawn(asio::make_strand(impl_->io), std::move(root), [&](std::exception_ptr e) {
        std::lock_guard lk(mu);
        error = std::move(e);
        done = true;
        cv.notify_all();
    });
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return done; });
    if (error) std::rethrow_exception(error);
}

Executor blocking_executor() {
    if (Runtime* rt = Runtime::current()) return rt->blocking_executor();
    // Without a runtime (tests on a bare io_context): a small pool that lives as long as
    // the process.
    static auto* fallback = new detail::BlockingPool(2, kBlockingKeepAlive, "rt-blocking");
    return fallback->executor();
}

namespace detail {

void release_stack_below_caller() noexcept {
    // The lowest usable address of this thread's stack (its guard page excluded), read once.
    thread_local std::uintptr_t stack_low = [] {
        std::uintptr_t low = 0;
        pthread_attr_t attr;
        if (::pthread_getattr_np(::pthread_self(), &attr) == 0) {
            void* addr = nullptr;
            std::size_t size = 0;
            if (::pthread_attr_getstack(&attr, &addr, &size) == 0)
                low = reinterpret_cast<std::uintptr_t>(addr);
            ::pthread_attr_destroy(&attr);
        }
        return low;
    }();
    if (stack_low == 0) return;
    static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    // Room left below this frame for the madvise call (a few hundred bytes at most).
    constexpr std::uintptr_t kMargin = 4 * 1024;
    const auto frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    if (frame < stack_low + kMargin + page) return;
    const std::uintptr_t high = (frame - kMargin) & ~(page - 1);
    const std::uintptr_t low = (stack_low + page - 1) & ~(page - 1);
    // NOLINTNEXTLINE(performance-no-int-to-ptr): madvise takes the page range computed above
    if (high > low) (void)::madvise(reinterpret_cast<void*>(low), high - low, MADV_DONTNEED);
}

// Not a coroutine itself: the job is moved straight into the initiation, never into a
// coroutine frame. An exception of the job travels in the completion (use_awaitable
// rethrows it in the awaiting coroutine).
asio::awaitable<void> run_blocking(std::function<void()> job) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
        [](auto handler, Executor pool, std::function<void()> fn) {
            auto ex = asio::get_associated_executor(handler);
            auto tracked = asio::prefer(ex, asio::execution::outstanding_work.tracked);
            asio::post(pool, [fn = std::move(fn), h = std::move(handler), tracked]() mutable {
                std::exception_ptr error;
                try {
                    fn();
                } catch (...) {
                    error = std::current_exception();
                }
                // Before the completion, so that whoever awaits the job sees its stack gone.
                release_stack_below_caller();
                asio::post(tracked, [h = std::move(h), error]() mutable { std::move(h)(error); });
            });
        },
        asio::use_awaitable, blocking_executor(), std::move(job));
}

}  // namespace detail

}  // namespace rmm_base::rt
