#include <rmm_base/metrics.hpp>

#include <gtest/gtest.h>

#include <thread>

namespace metrics = rmm_base::metrics;

namespace {

TEST(Metrics, RecorderSeesCountersAndGaugesByLabels) {
    metrics::counter("veltrane_before_total").increment();  // no recorder: nothing kept
    metrics::ScopedRecorder rec;
    EXPECT_EQ(rec.counter_value("veltrane_before_total"), 0u);
    const auto c = metrics::counter("veltrane_cmds_total", {{"kind", "ping"}, {"result", "ok"}});
    c.increment();
    c.increment(4);
    metrics::counter("veltrane_cmds_total", {{"kind", "other"}}).increment();
    EXPECT_EQ(rec.counter_value("veltrane_cmds_total", {{"result", "ok"}, {"kind", "ping"}}), 5u);
    EXPECT_EQ(rec.counter_value("veltrane_cmds_total", {{"kind", "other"}}), 1u);
    EXPECT_EQ(rec.counter_value("veltrane_cmds_total"), 0u);
    EXPECT_FALSE(rec.gauge_value("veltrane_queue_depth").has_value());
    metrics::gauge("veltrane_queue_depth").set(12);
    metrics::gauge("veltrane_queue_depth").increment(3);
    metrics::gauge("veltrane_queue_depth").decrement();
    EXPECT_EQ(rec.gauge_value("veltrane_queue_depth"), 14.0);
}

TEST(Metrics, ConcurrentIncrements) {
    metrics::ScopedRecorder rec;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 1000; ++i) metrics::counter("veltrane_x_total").increment();
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(rec.counter_value("veltrane_x_total"), 4000u);
}

}  // namespace
