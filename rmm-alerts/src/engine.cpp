#include "rmm_alerts/engine.hpp"

#include <algorithm>
#include <cmath>

#include <rmm_base/log.hpp>
#include <rmm_base/time.hpp>

namespace rmm_alerts::engine {

namespace {
constexpr std::string_view kTarget = "rmm_alerts::engine";

// Time from `from` to `to`; 0 when `from` is not earlier.
std::chrono::nanoseconds age(Instant from, Instant to) {
    return from < to ? std::chrono::duration_cast<std::chrono::nanoseconds>(to - from)
                     : std::chrono::nanoseconds{0};
}

std::chrono::nanoseconds seconds_ns(std::uint64_t s) {
    // Windows are 32-bit seconds; larger values saturate far beyond any real age.
    constexpr std::uint64_t kMax = 9'000'000'000ull;  // about 285 years
    return std::chrono::seconds(static_cast<std::int64_t>(std::min(s, kMax)));
}
}  // namespace

void WindowSet::push(std::string_view metric, Instant at, double value, std::uint64_t retention_s) {
    auto it = windows_.find(metric);
    if (it == windows_.end())
        it = windows_.emplace(std::string(metric), std::deque<Sample>{}).first;
    auto& samples = it->second;
    samples.push_back({at, value});
    const auto retention = seconds_ns(retention_s);
    while (!samples.empty() && age(samples.front().at, at) > retention) samples.pop_front();
}

std::optional<double> WindowSet::avg_over(std::string_view metric, std::uint64_t window_s,
                                          Instant at) const {
    auto it = windows_.find(metric);
    if (it == windows_.end() || it->second.empty()) return std::nullopt;
    const auto window = seconds_ns(window_s);
    double sum = 0.0;
    std::size_t count = 0;
    for (auto s = it->second.rbegin(); s != it->second.rend(); ++s) {
        if (age(s->at, at) > window) break;
        sum += s->value;
        ++count;
    }
    if (count == 0) return std::nullopt;
    return sum / static_cast<double>(count);
}

void WindowSet::retain_only(const std::vector<std::string>& names) {
    for (auto it = windows_.begin(); it != windows_.end();) {
        if (std::find(names.begin(), names.end(), it->first) == names.end()) {
            it = windows_.erase(it);
        } else {
            ++it;
        }
    }
}

const std::deque<WindowSet::Sample>* WindowSet::samples(std::string_view metric) const {
    auto it = windows_.find(metric);
    return it == windows_.end() ? nullptr : &it->second;
}

Engine::Engine(std::shared_ptr<AlertSink> sink, const rmm_agent_api::TimeSource* time)
    : sink_(std::move(sink)), wall_clock_([time] {
          return std::chrono::time_point_cast<std::chrono::nanoseconds>(time->now());
      }) {}

std::optional<RuleState> Engine::state(std::string_view rule_id) const {
    auto it = states_.find(rule_id);
    if (it == states_.end()) return std::nullopt;
    return it->second;
}

void Engine::reload_rules(std::vector<Rule> rules,
                          std::optional<std::uint32_t> default_cooldown_s) {
    if (default_cooldown_s) default_cooldown_ = std::chrono::seconds(*default_cooldown_s);
    for (auto it = states_.begin(); it != states_.end();) {
        bool kept = std::any_of(rules.begin(), rules.end(),
                                [&](const Rule& r) { return r.id == it->first; });
        it = kept ? std::next(it) : states_.erase(it);
    }
    std::vector<std::string> metrics;
    for (const auto& r : rules) metrics.push_back(r.metric);
    windows_.retain_only(metrics);
    rmm_base::log::info(
        kTarget, "",
        {{"event", "alerts.engine.reload"},
         {"rule_count", static_cast<std::uint64_t>(rules.size())},
         {"cooldown_default_s", static_cast<std::int64_t>(default_cooldown_.count())},
         {"retained_state", static_cast<std::uint64_t>(states_.size())}});
    rules_ = std::move(rules);
}

std::vector<AlertEvent> Engine::evaluate(std::string_view metric, Instant at, double value) {
    std::uint64_t retention = 0;
    bool named = false;
    for (const auto& r : rules_) {
        if (r.metric == metric) {
            named = true;
            retention = std::max<std::uint64_t>(retention, r.window_s);
        }
    }
    if (!named) retention = 1;
    windows_.push(metric, at, value, retention);

    std::vector<AlertEvent> events;
    for (const auto& rule : rules_) {
        if (rule.metric != metric) continue;
        auto avg = windows_.avg_over(metric, rule.window_s, at);
        if (!avg) continue;
        const bool holds = types::compare(rule.op, *avg, rule.threshold);
        const auto cooldown =
            rule.cooldown_s ? std::chrono::seconds(*rule.cooldown_s) : default_cooldown_;
        RuleState before;
        if (auto it = states_.find(rule.id); it != states_.end()) before = it->second;
        RuleState after = before;
        std::optional<Transition> transition;
        using Phase = RuleState::Phase;
        switch (before.phase) {
            case Phase::Idle:
                if (holds) {
                    after = {Phase::Firing, {}};
                    transition = Transition::Fire;
                }
                break;
            case Phase::Firing:
                if (!holds) {
                    after = {Phase::Cooldown, at + cooldown};
                    transition = Transition::Resolve;
                }
                break;
            case Phase::Cooldown:
                if (at < before.until) break;
                if (holds) {
                    after = {Phase::Firing, {}};
                    transition = Transition::Fire;
                } else {
                    after = {Phase::Idle, {}};
                }
                break;
        }
        states_.insert_or_assign(rule.id, after);
        if (transition) {
            events.push_back(AlertEvent{rule.id, *transition, wall_clock_(), *avg, rule.severity});
        }
    }
    return events;
}

void Engine::emit_events_to_cache(const std::vector<AlertEvent>& events) {
    if (!sink_) return;
    for (const auto& event : events) {
        std::string json;
        try {
            json = event.to_json();
        } catch (const std::exception& e) {
            rmm_base::log::warn(kTarget, "",
                                {{"event", "alerts.serialize_failed"},
                                 {"rule_id", event.rule_id},
                                 {"error", e.what()}});
            continue;
        }
        if (auto r = sink_->enqueue("alerts", std::string_view(json)); !r) {
            rmm_base::log::warn(kTarget, "",
                                {{"event", "alerts.cache.enqueue_failed"},
                                 {"rule_id", event.rule_id},
                                 {"error", r.error()}});
        }
    }
}

}  // namespace rmm_alerts::engine
