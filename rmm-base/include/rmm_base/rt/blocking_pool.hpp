// The runtime's blocking pool: threads made when work arrives and no thread is free, up to
// a cap, and ended after they have been idle for a while, so that an idle process keeps
// none. Reached through an Asio executor (any_io_executor-compatible).
#pragma once

#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace rmm_base::rt::detail {

// Names the calling thread (at most 15 characters are kept), for ps, top and /proc.
void name_this_thread(const std::string& name) noexcept;

class BlockingPool : public boost::asio::execution_context {
  public:
    // `cap` threads at most; a thread idle for `keep_alive` ends. `name` names the threads
    // (at most 15 characters are kept).
    BlockingPool(unsigned cap, std::chrono::milliseconds keep_alive, std::string name);
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    class Executor {
      public:
        explicit Executor(BlockingPool& pool) noexcept : pool_(&pool) {}
        BlockingPool& query(boost::asio::execution::context_t) const noexcept { return *pool_; }
        static constexpr boost::asio::execution::blocking_t query(
            boost::asio::execution::blocking_t) noexcept {
            return boost::asio::execution::blocking.never;
        }
        Executor require(boost::asio::execution::blocking_t::never_t) const noexcept {
            return *this;
        }
        template <class F>
        void execute(F&& f) const {
            pool_->submit(std::make_unique<Job<std::decay_t<F>>>(std::forward<F>(f)));
        }
        friend bool operator==(const Executor& a, const Executor& b) noexcept {
            return a.pool_ == b.pool_;
        }
        friend bool operator!=(const Executor& a, const Executor& b) noexcept {
            return a.pool_ != b.pool_;
        }

      private:
        BlockingPool* pool_;
    };

    Executor executor() noexcept { return Executor(*this); }

    // Stops taking work, waits for the jobs that are running and drops those not started.
    // Idempotent.
    void stop();

    // Threads alive now (running a job or idle).
    std::size_t threads() const;

  private:
    struct JobBase {
        virtual ~JobBase() = default;
        virtual void run() = 0;
    };
    template <class F>
    struct Job final : JobBase {
        explicit Job(F f) : fn(std::move(f)) {}
        void run() override { std::move(fn)(); }
        F fn;
    };
    using Thread = std::list<std::thread>::iterator;

    void submit(std::unique_ptr<JobBase> job);
    void work(Thread self);
    void join_finished(std::unique_lock<std::mutex>& lk);

    const unsigned cap_;
    const std::chrono::milliseconds keep_alive_;
    const std::string name_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::unique_ptr<JobBase>> queue_;
    std::list<std::thread> threads_;     // alive
    std::vector<std::thread> finished_;  // ended on idle, joined by the next submit or stop
    std::size_t idle_ = 0;               // threads waiting for work
    bool stopped_ = false;
};

}  // namespace rmm_base::rt::detail
