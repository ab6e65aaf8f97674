#include "rmm_alerts/feeding.hpp"

#include <rmm_base/log.hpp>
#include <rmm_base/text.hpp>

#include <clocale>
#include <cstdlib>
#include <string>

namespace rmm_alerts::feeding {

namespace {
constexpr std::string_view kTarget = "veltrane_agent_server::cli::daemon";
namespace rt = rmm_base::rt;

// The 64-bit float grammar of the test sample: an optional sign, then digits with an
// optional fraction and exponent, or inf, infinity or nan in any letter case.
bool is_float_text(std::string_view s) {
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
    for (const std::string_view word : {"inf", "infinity", "nan"})
        if (rmm_base::text::iequals_ascii(s, word)) return true;
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    std::size_t i = 0;
    std::size_t digits = 0;
    while (i < s.size() && digit(s[i])) ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && digit(s[i])) ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        const std::size_t start = i;
        while (i < s.size() && digit(s[i])) ++i;
        if (i == start) return false;
    }
    return i == s.size();
}

// The nearest 64-bit float: beyond the largest finite value an infinity, below the smallest
// subnormal a zero, each with its sign.
double float_value(std::string_view s) {
    static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", locale_t{});
    const std::string text(s);
    return ::strtod_l(text.c_str(), nullptr, c_locale);
}

// Closes the channel when the drain ends, however it ends.
struct CloseOnExit {
    rt::Channel<MetricSample> channel;
    ~CloseOnExit() { channel.close(); }
};
}  // namespace

boost::asio::awaitable<void> drain_metric_samples(rt::Channel<MetricSample> channel) {
    CloseOnExit guard{channel};
    for (;;) {
        auto next = channel.recv();
        auto sample = co_await std::move(next);
        if (!sample) co_return;
        rmm_base::log::trace(
            kTarget, "",
            {{"event", "metric.forwarded"}, {"metric", sample->metric}, {"value", sample->value}});
    }
}

AlertFeeding start_alert_feeding(const rt::Executor& ex, SharedEngine engine,
                                 std::size_t capacity) {
    rt::Channel<MetricSample> channel(capacity);
    Sink sink(std::move(engine), channel);
    auto body = drain_metric_samples(channel);
    auto drain = rt::spawn(ex, std::move(body));
    return AlertFeeding{std::move(sink), std::move(drain)};
}

std::optional<MetricSample> parse_test_sample(std::string_view value,
                                              const rmm_agent_api::TimeSource* time) {
    const auto eq = value.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const auto number = value.substr(eq + 1);
    if (!is_float_text(number)) return std::nullopt;
    return MetricSample{std::string(value.substr(0, eq)), time->monotonic(), float_value(number)};
}

boost::asio::awaitable<void> send_test_sample(Sink sink, MetricSample sample,
                                              std::chrono::milliseconds delay) {
    auto pause = rt::sleep(delay);
    co_await std::move(pause);
    auto send = sink.send(std::move(sample));
    auto r = co_await std::move(send);
    if (r) {
        rmm_base::log::info(kTarget, "", {{"event", "daemon.alerts_test_sample_sent"}});
    } else {
        rmm_base::log::warn(
            kTarget, "",
            {{"event", "daemon.alerts_test_sample_send_err"}, {"error", r.error().to_string()}});
    }
}

bool start_alerts_test_sample(const rt::Executor& ex, const Sink& sink,
                              const std::optional<std::string>& value,
                              std::chrono::milliseconds delay,
                              const rmm_agent_api::TimeSource* time) {
    if (!value || !rmm_base::text::is_utf8(*value)) return false;
    auto sample = parse_test_sample(*value, time);
    if (!sample) return false;
    // The task is not awaited; dropping its handle leaves it running.
    auto body = send_test_sample(sink, std::move(*sample), delay);
    (void)rt::spawn(ex, std::move(body));
    return true;
}

AlertFeedingService::AlertFeedingService(rt::Executor ex, SharedEngine engine,
                                         AlertFeedingOptions options)
    : ex_(std::move(ex)), engine_(std::move(engine)), options_(std::move(options)) {}

boost::asio::awaitable<tl::expected<void, std::string>> AlertFeedingService::start() {
    if (!feeding_) {
        feeding_.emplace(start_alert_feeding(ex_, engine_, options_.capacity));
        (void)start_alerts_test_sample(ex_, feeding_->sink, options_.test_sample,
                                       options_.test_sample_delay);
    }
    co_return tl::expected<void, std::string>{};
}

boost::asio::awaitable<void> AlertFeedingService::stop(std::chrono::milliseconds grace) {
    if (!feeding_) co_return;
    feeding_->drain.abort();
    auto join = feeding_->drain.join_for(grace);
    (void)co_await std::move(join);
}

}  // namespace rmm_alerts::feeding
