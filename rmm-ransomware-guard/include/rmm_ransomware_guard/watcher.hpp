// The ransomware watcher: follows the roots with inotify, judges every written, created or
// moved file by the entropy of its first bytes and the variety of recent extensions, and
// hands each signal to the sink. At most `max_events_per_sec` events a sliding second are
// judged; more than `max_signals_per_min` signals a minute disable the guard, which re-arms
// itself on the first event `rearm_cooldown` after that; until then every event is dropped
// before the rate limit. Only regular files are read, without following a final link and
// without blocking.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <rmm_base/inotify.hpp>
#include <tl/expected.hpp>

#include "rmm_ransomware_guard/detector.hpp"
#include "rmm_ransomware_guard/sink.hpp"
#include "rmm_ransomware_guard/watcher_config.hpp"

namespace rmm_ransomware_guard::watcher {

// IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE
inline constexpr std::uint32_t kWatchMask = 0x1C8;
inline constexpr double kEntropyThreshold = 7.9;
inline constexpr double kCriticalEntropyThreshold = 7.97;

// Watch descriptor to the directory it was registered for.
using WatchTable = rmm_base::inotify::WatchTable;

// Watches `root` and every directory below it (the kit's tree walk).
using rmm_base::inotify::add_watches_recursive;

// One read of at most `max_bytes` from a regular file, opened without following a final
// link and without blocking; nothing for anything else or on failure.
std::optional<std::string> read_head(const std::filesystem::path& path, std::size_t max_bytes);

detector::Signal guard_disabled_signal(std::uint32_t max_signals_per_min);
detector::Signal guard_rearmed_signal();

class RansomwareWatcher : public std::enable_shared_from_this<RansomwareWatcher> {
  public:
    using Clock = std::chrono::steady_clock;
    using NowFn = std::function<Clock::time_point()>;

    static std::shared_ptr<RansomwareWatcher> create(
        std::vector<std::filesystem::path> roots, std::shared_ptr<sink::SignalSink> sink,
        WatcherConfig settings, double entropy_threshold = kEntropyThreshold,
        double critical_entropy_threshold = kCriticalEntropyThreshold, NowFn now = {});

    // The event loop on the calling coroutine's executor; success when the inotify stream
    // ends, the error when inotify cannot be set up. Cancel it from outside.
    boost::asio::awaitable<tl::expected<void, std::error_code>> run();

    bool is_whitelisted(const std::filesystem::path& path) const;

    // One raw inotify event (blocking): guard state, rate limit, the watch table, new
    // directories, then the file.
    void on_inotify_event(int inotify_fd, WatchTable& table, int wd, std::uint32_t mask,
                          std::string_view name);
    // One event about a file (blocking): guard state, rate limit, then the file judged.
    void handle_file_event(const std::filesystem::path& path);

    bool disabled() const;

  private:
    RansomwareWatcher(std::vector<std::filesystem::path> roots,
                      std::shared_ptr<sink::SignalSink> sink, WatcherConfig settings,
                      double entropy_threshold, double critical_entropy_threshold, NowFn now);
    // False when the event must be dropped: the guard disabled, or the rate limit reached.
    bool admit();
    // True while the guard is disabled; re-arms it once the cooldown has passed.
    bool disabled_should_skip(Clock::time_point now);
    bool allow_event(Clock::time_point now);
    void judge(const std::filesystem::path& path);
    void note_signal_and_maybe_disable(Clock::time_point now);

    std::vector<std::filesystem::path> roots_;
    std::shared_ptr<sink::SignalSink> sink_;
    WatcherConfig settings_;
    detector::Detector detector_;
    NowFn now_;

    std::mutex tracker_mu_;
    extension_tracker::ExtensionTracker tracker_;
    std::mutex events_mu_;
    std::deque<Clock::time_point> event_times_;
    mutable std::mutex guard_mu_;  // signal times, disabled, disabled_at
    std::deque<Clock::time_point> signal_times_;
    bool disabled_ = false;
    std::optional<Clock::time_point> disabled_at_;
};

}  // namespace rmm_ransomware_guard::watcher
