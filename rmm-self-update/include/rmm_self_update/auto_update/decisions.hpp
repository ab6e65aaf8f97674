// Self-update decisions: which offered or commanded versions start an upgrade, and the
// back-off after failed attempts at one version.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace rmm_self_update::auto_update {

inline constexpr std::string_view kDefaultPackage = "veltrane-agent-server";

using MonoTime = std::chrono::steady_clock::time_point;

struct BackoffEntry {
    std::string version;
    MonoTime until;
    std::uint32_t attempts = 0;
    bool operator==(const BackoffEntry&) const = default;
};

// Shared by one road's dispatcher and its task. The mutex guards `backoff` only and is
// never held across a suspension.
struct AutoUpdateState {
    std::mutex mu;
    std::optional<BackoffEntry> backoff;
    std::shared_ptr<std::atomic<bool>> in_progress = std::make_shared<std::atomic<bool>>(false);
};

struct UpdatePlan {
    std::string version;
    std::string package;
    bool operator==(const UpdatePlan&) const = default;
};

// Semantic Versioning 2.0.0 precedence (both trimmed); false when either does not parse.
// Build metadata breaks a remaining tie, identifier by identifier.
bool version_is_newer(std::string_view candidate, std::string_view current);

// The plan for a heartbeat response's `agentUpdate` offer, or none. `latestVersion` is
// trimmed only for the newer-than test and is otherwise used, backed off and reported as
// received; `packageName`, when a text, is the package upgraded, unchanged.
std::optional<UpdatePlan> should_attempt_update(const nlohmann::json& offer,
                                                std::string_view current, MonoTime now,
                                                const std::optional<BackoffEntry>& backoff);

bool should_dispatch_update(std::string_view target, std::string_view current, MonoTime now,
                            const std::optional<BackoffEntry>& backoff);

// 60, 300, 900, then 3600 s after the n-th consecutive failure.
std::chrono::seconds backoff_delay(std::uint32_t attempts);

// Replaces the entry after a failure at `version`; the new entry.
BackoffEntry record_failure(std::optional<BackoffEntry>& backoff, const std::string& version,
                            MonoTime now);

}  // namespace rmm_self_update::auto_update
