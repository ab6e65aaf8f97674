#include "rmm_telemetry_cache/metrics.hpp"

#include <rmm_base/log.hpp>
#include <rmm_base/metrics.hpp>

namespace rmm_telemetry_cache::metrics {

namespace {
constexpr std::string_view kTarget = "rmm_telemetry_cache::metrics";
}

std::string_view label(FlushOutcome outcome) noexcept {
    switch (outcome) {
        case FlushOutcome::Ok:
            return "ok";
        case FlushOutcome::Empty:
            return "empty";
        case FlushOutcome::Rejected:
            return "rejected";
        case FlushOutcome::Disconnected:
            return "disconnected";
        case FlushOutcome::Error:
            return "error";
    }
    return "error";
}

namespace m = rmm_base::metrics;

void on_enqueue() {
    m::counter(kEnqueuesTotal).increment();
}
void on_ack(std::uint64_t n) {
    m::counter(kAcksTotal).increment(n);
}
void on_retry_increment(std::uint64_t n) {
    m::counter(kRetryIncrementsTotal).increment(n);
}
void on_dead_letter(std::uint64_t n) {
    m::counter(kDeadLettersTotal).increment(n);
}
void refresh_depth_gauge(std::uint64_t depth) {
    m::gauge(kDepth).set(static_cast<double>(depth));
}

void on_flush(FlushOutcome outcome, std::uint64_t batch) {
    m::counter(kFlushesTotal, {{"outcome", std::string(label(outcome))}}).increment();
    rmm_base::log::trace(kTarget, "",
                         {{"event", "cache.flush"}, {"outcome", label(outcome)}, {"batch", batch}});
}

}  // namespace rmm_telemetry_cache::metrics
