#include "rmm_pty/input_limiter.hpp"

#include <algorithm>

namespace rmm_pty::input_limiter {

TokenBucket::TokenBucket(double rate, double capacity, const rmm_agent_api::TimeSource* time)
    : rate_(rate), capacity_(capacity), tokens_(capacity), time_(time) {
    last_refill_ = this->now();
}

bool TokenBucket::try_consume(std::size_t n) {
    if (n == 0) return true;
    const auto at = now();
    const auto elapsed = at > last_refill_ ? at - last_refill_ : Clock::duration::zero();
    last_refill_ = at;
    const double secs = std::chrono::duration<double>(elapsed).count();
    tokens_ = std::min(tokens_ + secs * rate_, capacity_);
    const auto want = static_cast<double>(n);
    if (tokens_ >= want) {
        tokens_ -= want;
        return true;
    }
    return false;
}

}  // namespace rmm_pty::input_limiter
