// The alert engine: per-metric sample windows and one Idle/Firing/Cooldown machine per rule.
//
// Every operation needs exclusive access: the engine lives behind one lock (`SharedEngine`)
// and callers hold it for each call.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "rmm_agent_api/time_source.hpp"
#include "rmm_alerts/alert_sink.hpp"
#include "rmm_alerts/types.hpp"

namespace rmm_alerts::engine {

using Instant = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// Recent samples per metric name, in arrival order.
class WindowSet {
  public:
    struct Sample {
        Instant at;
        double value;
    };

    // Appends the sample, then drops the oldest samples older than `retention_s` (measured
    // back from `at`; a sample exactly `retention_s` old stays).
    void push(std::string_view metric, Instant at, double value, std::uint64_t retention_s);
    // The average of the samples not older than `window_s` at `at`; none without samples.
    std::optional<double> avg_over(std::string_view metric, std::uint64_t window_s,
                                   Instant at) const;

    // Keeps only the metrics in `names`.
    void retain_only(const std::vector<std::string>& names);
    const std::deque<Sample>* samples(std::string_view metric) const;
    std::size_t metric_count() const noexcept { return windows_.size(); }

  private:
    std::map<std::string, std::deque<Sample>, std::less<>> windows_;
};

struct RuleState {
    enum class Phase : std::uint8_t { Idle, Firing, Cooldown };
    Phase phase = Phase::Idle;
    Instant until{};  // end of the cooldown (Cooldown only)

    bool operator==(const RuleState&) const = default;
};

inline constexpr std::chrono::seconds kDefaultCooldown{300};

class Engine {
  public:
    // Without a sink, `emit_events_to_cache` does nothing. Events are stamped with `time`'s
    // wall clock.
    explicit Engine(std::shared_ptr<AlertSink> sink,
                    const rmm_agent_api::TimeSource* time = &rmm_agent_api::system_time());

    // Installs the rules; keeps the states of surviving ids and the windows of metrics
    // still named. A missing default keeps the current one.
    void reload_rules(std::vector<Rule> rules, std::optional<std::uint32_t> default_cooldown_s);
    // Pushes the sample and runs every rule on its metric; returns the transitions.
    std::vector<AlertEvent> evaluate(std::string_view metric, Instant at, double value);
    // Stores each event as a row of kind "alerts" in the sink; failures are logged and skipped.
    void emit_events_to_cache(const std::vector<AlertEvent>& events);

    const std::vector<Rule>& rules() const noexcept { return rules_; }
    std::chrono::seconds default_cooldown() const noexcept { return default_cooldown_; }
    std::optional<RuleState> state(std::string_view rule_id) const;
    std::size_t state_count() const noexcept { return states_.size(); }
    const WindowSet& windows() const noexcept { return windows_; }

    // The wall clock stamped on events (the system clock unless replaced).
    void set_wall_clock(std::function<WallTime()> clock) { wall_clock_ = std::move(clock); }

  private:
    std::vector<Rule> rules_;
    std::chrono::seconds default_cooldown_ = kDefaultCooldown;
    std::map<std::string, RuleState, std::less<>> states_;
    WindowSet windows_;
    std::shared_ptr<AlertSink> sink_;
    std::function<WallTime()> wall_clock_;
};

// The engine behind its one lock, shared by the daemon and the sinks.
struct LockedEngine {
    explicit LockedEngine(std::shared_ptr<AlertSink> sink,
                          const rmm_agent_api::TimeSource* time = &rmm_agent_api::system_time())
        : engine(std::move(sink), time) {}
    std::mutex mu;
    Engine engine;
};
using SharedEngine = std::shared_ptr<LockedEngine>;

inline SharedEngine make_shared_engine(
    std::shared_ptr<AlertSink> sink,
    const rmm_agent_api::TimeSource* time = &rmm_agent_api::system_time()) {
    return std::make_shared<LockedEngine>(std::move(sink), time);
}

}  // namespace rmm_alerts::engine

namespace rmm_alerts {
using engine::Engine;
using engine::SharedEngine;
}  // namespace rmm_alerts
