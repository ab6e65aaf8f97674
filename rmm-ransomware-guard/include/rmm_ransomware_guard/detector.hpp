// Judging one observed file: the entropy of its first bytes, a sliding record of recent
// extensions that reports a burst of many different ones, and the decision table that
// turns one observation into at most one signal.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rmm_ransomware_guard {

namespace detector {

enum class SignalKind { HighEntropy, MassExtensionChange, Combined, GuardDisabled, GuardRearmed };
enum class SignalSeverity { Low, Medium, High, Critical };

// "high_entropy", "mass_extension_change", "combined", "guard_disabled", "guard_rearmed"
std::string_view kind_text(SignalKind kind) noexcept;
// "low", "medium", "high", "critical"
std::string_view severity_text(SignalSeverity severity) noexcept;

struct Signal {
    SignalKind kind = SignalKind::HighEntropy;
    SignalSeverity severity = SignalSeverity::Low;
    std::vector<std::filesystem::path> paths;
    std::string detail;  // compact JSON object
    double entropy = 0.0;
    std::uint32_t event_count = 0;
};

// Bits per byte over `head` (0 to 8); nothing for an empty head.
std::optional<double> head_entropy(std::string_view head) noexcept;

// The text after the last dot of the last component; nothing when there is none (a name
// whose only dot is its first character has none).
std::optional<std::string> extension_of(const std::filesystem::path& path);

// A double in its shortest round-trip decimal form, always with a fractional part.
std::string json_double(double value);

}  // namespace detector

namespace extension_tracker {

struct MassExtensionChange {
    std::vector<std::filesystem::path> paths;  // newest first
    std::uint64_t distinct_extensions = 0;
    std::uint64_t total_events = 0;
};

class ExtensionTracker {
  public:
    using Clock = std::chrono::steady_clock;

    ExtensionTracker(Clock::duration window, std::size_t threshold,
                     std::size_t max_sample_paths = 10, std::size_t max_events = 10000);

    // Records the path's extension (lowercased; names without one are not recorded) and
    // reports a mass change once when the different extensions within the window first
    // reach the threshold; again only after a later record found fewer.
    std::optional<MassExtensionChange> record_at(const std::filesystem::path& path,
                                                 Clock::time_point now);

  private:
    struct Record {
        Clock::time_point time;
        std::filesystem::path path;
        std::string extension;
    };
    void expire(Clock::time_point now);

    std::deque<Record> events_;
    Clock::duration window_;
    std::size_t threshold_;
    std::size_t max_sample_paths_;
    std::size_t max_events_;
    bool fired_ = false;
};

}  // namespace extension_tracker

namespace detector {

struct FileMeta {
    std::filesystem::path path;
    std::optional<double> entropy;
    std::optional<extension_tracker::MassExtensionChange> mass_change;
};

class Detector {
  public:
    Detector(double entropy_threshold, double critical_entropy_threshold)
        : entropy_threshold_(entropy_threshold),
          critical_entropy_threshold_(critical_entropy_threshold) {}
    std::optional<Signal> evaluate(const FileMeta& meta) const;

  private:
    double entropy_threshold_;
    double critical_entropy_threshold_;
};

}  // namespace detector
}  // namespace rmm_ransomware_guard
