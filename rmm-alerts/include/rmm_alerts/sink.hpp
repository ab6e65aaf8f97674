// The metric-sample sink: lets the engine evaluate each sample and store its transitions,
// then forwards the sample into a bounded channel.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <rmm_base/rt.hpp>
#include <tl/expected.hpp>

#include "rmm_alerts/engine.hpp"

namespace rmm_alerts::sink {

// A sample gives its metric name, the monotonic instant it was taken and its value.
template <class S>
concept MetricSampleLike = requires(const S& s) {
    { s.metric } -> std::convertible_to<std::string_view>;
    { s.at } -> std::convertible_to<engine::Instant>;
    { s.value } -> std::convertible_to<double>;
};

// The sample handed back when the receiving end of the channel is gone.
template <class S>
struct SendError {
    S sample;
    std::string to_string() const { return "sending on a closed channel"; }
};

// Evaluates one sample on the blocking pool under the engine's lock and stores the
// transitions in its alert sink; logs "alerts.engine.events" when there were any. Returns the
// number of transitions.
boost::asio::awaitable<std::size_t> evaluate_and_store(SharedEngine engine, std::string metric,
                                                       engine::Instant at, double value);

// The sending side of a sample channel: when the last sink clone holding it goes away,
// the channel is closed so its consumer ends once it has emptied it.
template <class S>
class SenderHalf {
  public:
    explicit SenderHalf(rmm_base::rt::Channel<S> channel) : channel_(std::move(channel)) {}
    ~SenderHalf() { channel_.close(); }
    SenderHalf(const SenderHalf&) = delete;
    SenderHalf& operator=(const SenderHalf&) = delete;
    const rmm_base::rt::Channel<S>& channel() const noexcept { return channel_; }

  private:
    rmm_base::rt::Channel<S> channel_;
};

// Cheap to copy; copies share the engine and the channel.
template <MetricSampleLike S>
class AlertingSink {
  public:
    AlertingSink(SharedEngine engine, rmm_base::rt::Channel<S> channel)
        : engine_(std::move(engine)),
          sender_(std::make_shared<SenderHalf<S>>(std::move(channel))) {}

    // Evaluation and storage first, then forwarding (waiting for a free slot). A closed
    // channel hands the sample back; the evaluation has happened all the same.
    boost::asio::awaitable<tl::expected<void, SendError<S>>> send(S sample) const {
        // Each awaitable is built in its own statement before it is awaited.
        std::string metric(sample.metric);
        auto evaluation = evaluate_and_store(engine_, std::move(metric), sample.at, sample.value);
        (void)co_await std::move(evaluation);
        S copy = sample;
        auto forward = sender_->channel().send(std::move(copy));
        const bool sent = co_await std::move(forward);
        if (sent) co_return tl::expected<void, SendError<S>>{};
        co_return tl::expected<void, SendError<S>>(tl::unexpect, SendError<S>{std::move(sample)});
    }

    const SharedEngine& engine() const noexcept { return engine_; }

  private:
    SharedEngine engine_;
    std::shared_ptr<SenderHalf<S>> sender_;
};

}  // namespace rmm_alerts::sink

namespace rmm_alerts {
using sink::AlertingSink;
}  // namespace rmm_alerts
