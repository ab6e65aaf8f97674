#include "rmm_synthetic/state.hpp"

#include <algorithm>
#include <limits>
#include <set>

namespace rmm_synthetic::state {

SyntheticState::SyntheticState(const rmm_agent_api::TimeSource* time) : time_(time) {}

bool SyntheticState::apply_config(std::vector<types::CheckDef> checks, std::string config_hash) {
    std::lock_guard lock(mu_);
    if (config_hash == config_hash_) return false;
    if (checks.size() > kMaxChecks) checks.resize(kMaxChecks);
    for (auto& c : checks)
        c.interval_seconds =
            std::clamp(c.interval_seconds, kMinIntervalSeconds, kMaxIntervalSeconds);
    std::set<std::string> ids;
    for (const auto& c : checks) ids.insert(c.id);
    std::erase_if(runtimes_, [&](const auto& entry) { return !ids.contains(entry.first); });
    if (!checks.empty() && !definitions_.empty()) {
        for (const auto& c : checks) {
            auto old = std::find_if(definitions_.begin(), definitions_.end(),
                                    [&](const types::CheckDef& d) { return d.id == c.id; });
            if (old == definitions_.end()) continue;
            if (types::json_same(old->config, c.config) && old->type == c.type) continue;
            if (auto rt = runtimes_.find(c.id); rt != runtimes_.end()) {
                rt->second.log_offset.reset();
                rt->second.consecutive_failures = 0;
            }
        }
    }
    definitions_ = std::move(checks);
    config_hash_ = std::move(config_hash);
    return true;
}

std::vector<types::CheckDef> SyntheticState::due_checks() const {
    std::lock_guard lock(mu_);
    const auto now = time_->monotonic();
    std::vector<types::CheckDef> due;
    for (const auto& d : definitions_) {
        if (!d.enabled) continue;
        auto rt = runtimes_.find(d.id);
        bool is_due = rt == runtimes_.end() || !rt->second.last_run;
        if (!is_due) {
            const auto last = *rt->second.last_run;
            const auto elapsed =
                now > last ? std::chrono::duration_cast<std::chrono::seconds>(now - last).count()
                           : 0;
            is_due = static_cast<std::uint64_t>(elapsed) >= d.interval_seconds;
        }
        if (is_due) due.push_back(d);
    }
    return due;
}

types::CheckResult SyntheticState::record_result(const types::CheckDef& def,
                                                 types::CheckStatus status,
                                                 std::optional<std::uint64_t> latency_ms,
                                                 std::optional<std::string> detail,
                                                 std::optional<std::uint64_t> new_log_offset,
                                                 std::uint64_t started_at_unix) {
    std::lock_guard lock(mu_);
    CheckRuntime& rt = runtimes_[def.id];
    rt.last_run = time_->monotonic();
    if (status == types::CheckStatus::Ok) {
        rt.consecutive_failures = 0;
    } else if (rt.consecutive_failures < std::numeric_limits<std::uint32_t>::max()) {
        ++rt.consecutive_failures;
    }
    if (new_log_offset) rt.log_offset = new_log_offset;
    types::CheckResult r;
    r.id = def.id;
    r.name = def.name;
    r.type = def.type;
    r.status = status;
    r.latency_ms = latency_ms;
    if (detail) r.detail = types::truncate_chars(*detail, kMaxDetailChars);
    r.consecutive_failures = rt.consecutive_failures;
    r.last_run_at = started_at_unix;
    rt.last_result = r;
    return r;
}

std::vector<types::CheckResult> SyntheticState::snapshot_results() const {
    std::lock_guard lock(mu_);
    std::vector<types::CheckResult> out;
    for (const auto& d : definitions_) {
        auto rt = runtimes_.find(d.id);
        if (rt != runtimes_.end() && rt->second.last_result) out.push_back(*rt->second.last_result);
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        return std::string_view(a.name) < std::string_view(b.name);
    });
    if (out.size() > kMaxChecks) out.resize(kMaxChecks);
    return out;
}

std::optional<std::uint64_t> SyntheticState::log_offset(const std::string& id) const {
    std::lock_guard lock(mu_);
    auto rt = runtimes_.find(id);
    if (rt == runtimes_.end()) return std::nullopt;
    return rt->second.log_offset;
}

}  // namespace rmm_synthetic::state
