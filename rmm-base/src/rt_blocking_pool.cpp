#include <rmm_base/rt/blocking_pool.hpp>

#include <rmm_base/log.hpp>

#include <pthread.h>

#include <exception>

namespace rmm_base::rt::detail {

namespace {
constexpr std::string_view kTarget = "rmm_base::rt";
}  // namespace

void name_this_thread(const std::string& name) noexcept {
    char buf[16] = {};
    name.copy(buf, sizeof buf - 1);
    (void)::pthread_setname_np(::pthread_self(), buf);
}

BlockingPool::BlockingPool(unsigned cap, std::chrono::milliseconds keep_alive, std::string name)
    : cap_(cap == 0 ? 1 : cap), keep_alive_(keep_alive), name_(std::move(name)) {}

BlockingPool::~BlockingPool() {
    stop();
    // Jobs never started are destroyed here, before the execution context's services.
    std::deque<std::unique_ptr<JobBase>> dropped;
    {
        std::lock_guard lk(mu_);
        dropped.swap(queue_);
    }
    dropped.clear();
    shutdown();
    destroy();
}

std::size_t BlockingPool::threads() const {
    std::lock_guard lk(mu_);
    return threads_.size();
}

void BlockingPool::join_finished(std::unique_lock<std::mutex>& lk) {
    if (finished_.empty()) return;
    std::vector<std::thread> done;
    done.swap(finished_);
    lk.unlock();
    // A finished thread only has its return left to run: the join is short.
    for (auto& t : done) t.join();
    lk.lock();
}

void BlockingPool::submit(std::unique_ptr<JobBase> job) {
    std::unique_lock lk(mu_);
    join_finished(lk);
    queue_.push_back(std::move(job));
    // After a stop nothing runs: the job is dropped with the others by the destructor (not
    // here, inside the caller's post).
    if (stopped_) return;
    // Every queued job needs a thread of its own that is free now: an idle one, or a new one
    // while the cap allows.
    if (queue_.size() > idle_ && threads_.size() < cap_) {
        try {
            threads_.emplace_back();
            auto self = std::prev(threads_.end());
            *self = std::thread([this, self] { work(self); });
        } catch (const std::exception& e) {
            threads_.pop_back();
            // The job waits for a thread that is running; without any, for the next one.
            log::error(kTarget, "could not start a blocking-pool thread",
                       {{"event", "rt.blocking_thread_failed"}, {"error", e.what()}});
        }
    }
    lk.unlock();
    cv_.notify_one();
}

void BlockingPool::work(Thread self) {
    name_this_thread(name_);
    std::unique_lock lk(mu_);
    for (;;) {
        if (stopped_) return;
        if (!queue_.empty()) {
            auto job = std::move(queue_.front());
            queue_.pop_front();
            lk.unlock();
            try {
                job->run();
            } catch (const std::exception& e) {
                log::error(kTarget, "handler raised an exception",
                           {{"event", "rt.handler_exception"}, {"error", e.what()}});
            } catch (...) {
                log::error(kTarget, "handler raised an exception",
                           {{"event", "rt.handler_exception"}});
            }
            job.reset();
            lk.lock();
            continue;
        }
        ++idle_;
        const bool woken =
            cv_.wait_for(lk, keep_alive_, [this] { return stopped_ || !queue_.empty(); });
        --idle_;
        if (!woken) {
            // Idle for the whole keep-alive: the thread ends; its handle is joined later.
            finished_.push_back(std::move(*self));
            threads_.erase(self);
            return;
        }
    }
}

void BlockingPool::stop() {
    // Jobs not started stay queued until the destructor drops them.
    std::unique_lock lk(mu_);
    stopped_ = true;
    lk.unlock();
    cv_.notify_all();
    lk.lock();
    // After the stop no thread is made and none ends on idle: the lists only shrink here.
    std::list<std::thread> alive;
    alive.swap(threads_);
    std::vector<std::thread> done;
    done.swap(finished_);
    lk.unlock();
    for (auto& t : alive)
        if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    for (auto& t : done) t.join();
    for (auto& t : alive)
        if (t.joinable()) t.detach();  // stop called from a job of this pool
}

}  // namespace rmm_base::rt::detail
