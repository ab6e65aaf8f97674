// How metric samples reach the alert engine: the sample record, the sink and its channel,
// the drain task that empties the channel, and the one-shot test-sample task.
//
// Daemon start-up:
//   auto engine = rmm_alerts::engine::make_shared_engine(queue);      // + reload_rules
//   auto feeding = alert_feeding::start_alert_feeding(ex, engine);    // channel, sink, drain
//   alert_feeding::start_alerts_test_sample(ex, feeding.sink);        // when the variable parses
// Shutdown: feeding.drain.abort().
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <rmm_alerts/engine.hpp>
#include <rmm_alerts/sink.hpp>
#include <rmm_base/rt.hpp>

namespace veltrane_agent_server::cli::daemon {

// One alert sample of the daemon.
struct MetricSample {
    std::string metric;
    std::chrono::steady_clock::time_point at;
    double value = 0.0;
};

}  // namespace veltrane_agent_server::cli::daemon

namespace veltrane_agent_server::alert_feeding {

using cli::daemon::MetricSample;
using Sink = rmm_alerts::sink::AlertingSink<MetricSample>;

inline constexpr std::size_t kMetricChannelCapacity = 1024;
inline constexpr std::string_view kTestSampleVariable = "VELTRANE_ALERTS_TEST_SAMPLE";
inline constexpr std::chrono::milliseconds kTestSampleDelay{50};

struct AlertFeeding {
    Sink sink;                                    // the daemon keeps it for its whole run
    rmm_base::rt::TaskHandle<void> drain;         // aborted at shutdown
};

// Creates the 1,024-sample channel, the sink over `engine` and the drain task on `ex`.
AlertFeeding start_alert_feeding(const rmm_base::rt::Executor& ex, rmm_alerts::SharedEngine engine,
                                 std::size_t capacity = kMetricChannelCapacity);

// The drain: logs each sample ("metric.forwarded", trace) and drops it; ends when every
// sender is gone and the channel is empty. The channel is closed when it ends (also when
// aborted), so later sends fail.
boost::asio::awaitable<void> drain_metric_samples(rmm_base::rt::Channel<MetricSample> channel);

// "name=value": the text before the first "=" is the metric name (as is, possibly empty);
// the rest must be a whole 64-bit float. Anything else gives none.
std::optional<MetricSample> parse_test_sample(std::string_view value);

// Reads VELTRANE_ALERTS_TEST_SAMPLE; when it parses, starts the test-sample task with a
// clone of `sink` (not awaited) and returns true. A malformed value is ignored silently.
bool start_alerts_test_sample(const rmm_base::rt::Executor& ex, const Sink& sink,
                              std::chrono::milliseconds delay = kTestSampleDelay);

// The test-sample task: waits `delay`, sends the sample, logs the outcome.
boost::asio::awaitable<void> send_test_sample(Sink sink, MetricSample sample, std::chrono::milliseconds delay);

}  // namespace veltrane_agent_server::alert_feeding
