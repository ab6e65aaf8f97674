// The outbound queue's counters and depth gauge (process-wide metrics facade).
#pragma once

#include <cstdint>
#include <string_view>

namespace rmm_telemetry_cache::metrics {

inline constexpr std::string_view kEnqueuesTotal = "veltrane_telemetry_cache_enqueues_total";
inline constexpr std::string_view kAcksTotal = "veltrane_telemetry_cache_acks_total";
inline constexpr std::string_view kRetryIncrementsTotal =
    "veltrane_telemetry_cache_retry_increments_total";
inline constexpr std::string_view kDeadLettersTotal = "veltrane_telemetry_cache_dead_letters_total";
inline constexpr std::string_view kDepth = "veltrane_telemetry_cache_depth";
inline constexpr std::string_view kFlushesTotal = "veltrane_telemetry_cache_flushes_total";

// The result of one flush pass; the label text of `veltrane_telemetry_cache_flushes_total`.
enum class FlushOutcome : std::uint8_t { Ok, Empty, Rejected, Disconnected, Error };

// "ok", "empty", "rejected", "disconnected", "error".
std::string_view label(FlushOutcome outcome) noexcept;

void on_enqueue();
void on_ack(std::uint64_t n);
void on_retry_increment(std::uint64_t n);
void on_dead_letter(std::uint64_t n);
void refresh_depth_gauge(std::uint64_t depth);
// +1 on the outcome's counter, then the trace record "cache.flush".
void on_flush(FlushOutcome outcome, std::uint64_t batch);

}  // namespace rmm_telemetry_cache::metrics
