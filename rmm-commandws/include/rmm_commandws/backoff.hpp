// Jittered exponential reconnect delay.
#pragma once

#include <chrono>
#include <cstdint>

namespace rmm_commandws::backoff {

struct ExponentialBackoff {
    std::uint64_t initial = 250;  // ms
    std::uint64_t max = 5000;     // ms, at least `initial`
    std::uint64_t current = 250;  // ms
    double jitter = 0.2;          // fraction, not negative

    // `max_ms` below `initial_ms` is raised to it.
    static ExponentialBackoff create(std::uint64_t initial_ms, std::uint64_t max_ms,
                                     double jitter = 0.2);
    // The delay to wait now (current ± jitter × current, not below 0); doubles `current`
    // up to `max`.
    std::chrono::milliseconds next_delay();
    void reset() noexcept { current = initial; }
};

}  // namespace rmm_commandws::backoff
