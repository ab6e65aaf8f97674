// The per-session limit on how fast operator input reaches the shell: a token bucket of
// bytes (bursts up to 32768, 10240 per second sustained).
#pragma once

#include <chrono>
#include <cstddef>

#include <rmm_agent_api/time_source.hpp>

namespace rmm_pty::input_limiter {

class TokenBucket {
  public:
    using Clock = std::chrono::steady_clock;

    static constexpr double kDefaultRate = 10240.0;
    static constexpr double kDefaultCapacity = 32768.0;

    // The defaults, full, on the system's monotonic clock.
    TokenBucket() : TokenBucket(kDefaultRate, kDefaultCapacity) {}
    // Refilled as `time`'s monotonic clock moves.
    TokenBucket(double rate, double capacity,
                const rmm_agent_api::TimeSource* time = &rmm_agent_api::system_time());

    // True (and the tokens taken) when `n` bytes may pass; 0 always passes.
    bool try_consume(std::size_t n);

    double tokens() const noexcept { return tokens_; }
    double rate() const noexcept { return rate_; }
    double capacity() const noexcept { return capacity_; }

  private:
    Clock::time_point now() const { return time_->monotonic(); }
    double rate_;
    double capacity_;
    double tokens_;
    const rmm_agent_api::TimeSource* time_;
    Clock::time_point last_refill_;
};

}  // namespace rmm_pty::input_limiter
