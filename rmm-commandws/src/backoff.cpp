#include "rmm_commandws/backoff.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

namespace rmm_commandws::backoff {

ExponentialBackoff ExponentialBackoff::create(std::uint64_t initial_ms, std::uint64_t max_ms,
                                              double jitter) {
    ExponentialBackoff b;
    b.initial = initial_ms;
    b.max = std::max(max_ms, initial_ms);
    b.current = initial_ms;
    b.jitter = jitter < 0 ? 0 : jitter;
    return b;
}

std::chrono::milliseconds ExponentialBackoff::next_delay() {
    const std::uint64_t d = current;
    const std::uint64_t doubled = d > std::numeric_limits<std::uint64_t>::max() / 2
                                      ? std::numeric_limits<std::uint64_t>::max()
                                      : d * 2;
    current = std::min(max, doubled);
    std::int64_t out = d > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                           ? std::numeric_limits<std::int64_t>::max()
                           : static_cast<std::int64_t>(d);
    if (jitter != 0) {
        const double span = jitter * static_cast<double>(d);
        const std::int64_t c = span >= 9.2e18 ? std::numeric_limits<std::int64_t>::max()
                                              : static_cast<std::int64_t>(std::trunc(span));
        thread_local std::mt19937_64 rng{std::random_device{}()};
        std::uniform_int_distribution<std::int64_t> dist(-c, c);
        const std::int64_t offset = dist(rng);
        if (offset > 0 && out > std::numeric_limits<std::int64_t>::max() - offset)
            out = std::numeric_limits<std::int64_t>::max();
        else
            out = std::max<std::int64_t>(0, out + offset);
    }
    return std::chrono::milliseconds(out);
}

}  // namespace rmm_commandws::backoff
