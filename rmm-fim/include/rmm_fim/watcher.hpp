// The file-integrity watcher: brings the baseline up to date at start-up, reports what
// changed while nobody watched, then follows the roots with inotify and turns every change
// of a file's content, every new file and every removal into one event for the sink. Each
// distinct state of a file is reported once; at most `max_events_per_sec` inotify events a
// sliding second are handled. Only regular files are hashed; links, FIFOs, devices and
// sockets never enter the baseline. The baseline file and its temporary are not watched.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <rmm_agent_api/time_source.hpp>
#include <rmm_base/inotify.hpp>
#include <tl/expected.hpp>

#include "rmm_fim/baseline.hpp"
#include "rmm_fim/sink.hpp"

namespace rmm_fim::watcher {

// IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE
inline constexpr std::uint32_t kWatchMask = 0x3C8;

struct FimWatcherConfig {
    std::vector<std::filesystem::path> paths;  // the roots
    std::filesystem::path baseline_path;
    std::uint32_t max_events_per_sec = 100;
    // The clock events are rate-limited on (its monotonic time), unless a `NowFn` is given.
    const rmm_agent_api::TimeSource* time = &rmm_agent_api::system_time();
};

// Watch descriptor to the directory it was registered for.
using WatchTable = rmm_base::inotify::WatchTable;

// Adds every regular file below `root` (depth-first, links not followed, entries already in
// the map not hashed again) to `map`; `skip` paths are left out. Never fails.
void walk_and_baseline(const std::filesystem::path& root, baseline::BaselineMap& map,
                       const std::vector<std::filesystem::path>& skip = {});

// A fresh baseline of `roots` written to `baseline_path`; the number of entries.
[[nodiscard]] tl::expected<std::size_t, std::string> accept_baseline_paths(
    const std::vector<std::filesystem::path>& roots, const std::filesystem::path& baseline_path);

// Watches `root` and every directory below it (the kit's tree walk).
using rmm_base::inotify::add_watches_recursive;

class FimWatcher : public std::enable_shared_from_this<FimWatcher> {
  public:
    using Clock = std::chrono::steady_clock;
    using NowFn = std::function<Clock::time_point()>;

    static std::shared_ptr<FimWatcher> create(FimWatcherConfig config,
                                              std::shared_ptr<sink::FimEventSink> sink,
                                              NowFn now = {});

    // Start-up, then the event loop on the calling coroutine's executor; success when the
    // inotify stream ends, the error when inotify cannot be set up. Cancel it from outside.
    boost::asio::awaitable<tl::expected<void, std::error_code>> run();

    // The start-up check (blocking; `run` puts it on the blocking pool).
    void bootstrap();
    // One file event that passed the rate limit and the watch table (blocking).
    void handle_event(const std::filesystem::path& path, std::uint32_t mask);
    // One raw inotify event: rate limit, the watch table, new directories, then
    // `handle_event`; a queue overflow rescans the roots (blocking).
    void on_inotify_event(int inotify_fd, WatchTable& table, int wd, std::uint32_t mask,
                          std::string_view name);
    // After a queue overflow: watches for unwatched directories; changed, missing and new
    // files reported as at run time; the baseline written once at the end.
    void rescan(int inotify_fd, WatchTable& table);

    // Copies, for tests.
    baseline::BaselineMap baseline_copy() const;

  private:
    struct Deleted {};
    using ReportState = std::variant<std::string, Deleted>;

    FimWatcher(FimWatcherConfig config, std::shared_ptr<sink::FimEventSink> sink, NowFn now);
    bool admit();
    bool is_own_file(const std::filesystem::path& path) const;
    std::vector<std::filesystem::path> own_files() const;
    void write_baseline();
    void content_event(const std::filesystem::path& path, bool write_new);

    FimWatcherConfig config_;
    std::shared_ptr<sink::FimEventSink> sink_;
    NowFn now_;
    mutable std::mutex mu_;
    baseline::BaselineMap baseline_;
    std::unordered_map<std::string, ReportState> reported_;
    std::deque<Clock::time_point> event_times_;
};

}  // namespace rmm_fim::watcher
