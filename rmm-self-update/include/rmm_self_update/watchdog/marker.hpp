// The install-pending marker left by an installation (or written by the daemon's version
// assertion), and the reader of the previously installed version.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include <rmm_agent_api/time_source.hpp>

namespace rmm_self_update::watchdog {

// An I/O error of the watchdog stores: an errno-style code (EINVAL for invalid data) and
// a message.
struct WatchdogIoError {
    int code = 0;
    std::string message;
    const std::string& to_string() const { return message; }
};

namespace marker {

inline constexpr const char* kMarkerFile = "install-pending";
inline constexpr const char* kMarkerTempFile = "install-pending.tmp";

struct InstallPendingMarker {
    std::string installed_at;
    std::string new_version;
    std::string previous_version;
    bool operator==(const InstallPendingMarker&) const = default;
};

// The pretty form written to disk: five lines, two-space indentation, no final newline.
std::string serialize(const InstallPendingMarker& m);

// "now" in the marker's form: UTC, "+00:00", as many fraction digits (0/3/6/9) as needed.
std::string installed_at_now(const rmm_agent_api::TimeSource& time = rmm_agent_api::system_time());

class MarkerStore {
  public:
    explicit MarkerStore(std::filesystem::path watchdog_dir) : dir_(std::move(watchdog_dir)) {}

    // The marker, nullopt when the file does not exist, or an error (an unparsable file
    // gives EINVAL with "install-pending parse error: …").
    [[nodiscard]] tl::expected<std::optional<InstallPendingMarker>, WatchdogIoError> read() const;
    // Replaces the marker as a whole (temporary sibling, flushed, renamed, directory flushed).
    [[nodiscard]] tl::expected<void, WatchdogIoError> write(const InstallPendingMarker& m) const;
    // Deletes the marker; a missing file is success.
    [[nodiscard]] tl::expected<void, WatchdogIoError> clear() const;

    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path path() const { return dir_ / kMarkerFile; }

  private:
    std::filesystem::path dir_;
};

}  // namespace marker

namespace version_assert {
// The trimmed `version` of `<state_dir>/previous/version.json`, or nullopt on any failure.
std::optional<std::string> read_previous_version(const std::filesystem::path& state_dir);
}  // namespace version_assert

}  // namespace rmm_self_update::watchdog
