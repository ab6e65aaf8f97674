// How metric samples reach the alert engine: the sample record, the sink and its channel,
// the drain task that empties the channel, and the one-shot test sample.
//
// Agent start-up:
//   auto engine = rmm_alerts::engine::make_shared_engine(alert_sink);   // + bootstrap rules
//   AlertFeedingService feeding(ex, engine, {.test_sample = setting});
//   co_await feeding.start();     // channel, sink, drain; the test sample when it parses
// Shutdown: co_await feeding.stop(grace) aborts the drain.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <rmm_agent_api/service.hpp>
#include <rmm_base/rt.hpp>

#include "rmm_alerts/engine.hpp"
#include "rmm_alerts/sink.hpp"

namespace rmm_alerts::feeding {

// One alert sample.
struct MetricSample {
    std::string metric;
    std::chrono::steady_clock::time_point at;
    double value = 0.0;
};

using Sink = sink::AlertingSink<MetricSample>;

inline constexpr std::size_t kMetricChannelCapacity = 1024;
inline constexpr std::chrono::milliseconds kTestSampleDelay{50};

struct AlertFeeding {
    Sink sink;                             // kept for the agent's whole run
    rmm_base::rt::TaskHandle<void> drain;  // aborted at shutdown
};

// Creates the 1,024-sample channel, the sink over `engine` and the drain task on `ex`.
AlertFeeding start_alert_feeding(const rmm_base::rt::Executor& ex, SharedEngine engine,
                                 std::size_t capacity = kMetricChannelCapacity);

// The drain: logs each sample ("metric.forwarded", trace) and drops it; ends when every
// sender is gone and the channel is empty. The channel is closed when it ends (also when
// aborted), so later sends fail.
boost::asio::awaitable<void> drain_metric_samples(rmm_base::rt::Channel<MetricSample> channel);

// "name=value": the text before the first "=" is the metric name (as is, possibly empty);
// the rest must be a whole 64-bit float. Anything else gives none.
std::optional<MetricSample> parse_test_sample(
    std::string_view value, const rmm_agent_api::TimeSource* time = &rmm_agent_api::system_time());

// `value` is the configured test sample (none: unset). When it parses, starts the
// test-sample task with a clone of `sink` (not awaited) and returns true. A malformed
// value is ignored silently.
bool start_alerts_test_sample(
    const rmm_base::rt::Executor& ex, const Sink& sink, const std::optional<std::string>& value,
    std::chrono::milliseconds delay = kTestSampleDelay,
    const rmm_agent_api::TimeSource* time = &rmm_agent_api::system_time());

// The test-sample task: waits `delay`, sends the sample, logs the outcome.
boost::asio::awaitable<void> send_test_sample(Sink sink, MetricSample sample,
                                              std::chrono::milliseconds delay);

struct AlertFeedingOptions {
    std::size_t capacity = kMetricChannelCapacity;
    // The test sample ("name=value"), sent once after `test_sample_delay` when it parses.
    std::optional<std::string> test_sample;
    std::chrono::milliseconds test_sample_delay = kTestSampleDelay;
};

// Alert feeding as a service: `start` creates the channel, the sink and the drain (and
// the test sample's task); `stop` aborts the drain. The sink lives as long as the service.
class AlertFeedingService final : public rmm_agent_api::Service {
  public:
    AlertFeedingService(rmm_base::rt::Executor ex, SharedEngine engine,
                        AlertFeedingOptions options = {});

    [[nodiscard]] std::string_view name() const override { return "alert_feeding"; }
    boost::asio::awaitable<tl::expected<void, std::string>> start() override;
    boost::asio::awaitable<void> stop(std::chrono::milliseconds grace) override;

    // The sink of the running service (none before `start`).
    [[nodiscard]] const Sink* sink() const noexcept { return feeding_ ? &feeding_->sink : nullptr; }

  private:
    rmm_base::rt::Executor ex_;
    SharedEngine engine_;
    AlertFeedingOptions options_;
    std::optional<AlertFeeding> feeding_;
};

}  // namespace rmm_alerts::feeding
