// The per-session limit on how fast operator input reaches the shell: a token bucket of
// bytes (bursts up to 32768, 10240 per second sustained).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

namespace rmm_pty::input_limiter {

class TokenBucket {
  public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    static constexpr double kDefaultRate = 10240.0;
    static constexpr double kDefaultCapacity = 32768.0;

    // The defaults, full, on the steady clock.
    TokenBucket() : TokenBucket(kDefaultRate, kDefaultCapacity) {}
    TokenBucket(double rate, double capacity, Now now = {});

    // True (and the tokens taken) when `n` bytes may pass; 0 always passes.
    bool try_consume(std::size_t n);

    double tokens() const noexcept { return tokens_; }
    double rate() const noexcept { return rate_; }
    double capacity() const noexcept { return capacity_; }

  private:
    Clock::time_point now() const { return now_ ? now_() : Clock::now(); }
    double rate_;
    double capacity_;
    double tokens_;
    Now now_;
    Clock::time_point last_refill_;
};

}  // namespace rmm_pty::input_limiter
