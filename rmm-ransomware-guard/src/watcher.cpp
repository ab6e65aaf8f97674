#include "rmm_ransomware_guard/watcher.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <rmm_base/fs.hpp>
#include <rmm_base/log.hpp>
#include <rmm_base/rt/blocking_job.hpp>
#include <rmm_base/text.hpp>

namespace rmm_ransomware_guard::watcher {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace log = rmm_base::log;
using detector::Signal;
using detector::SignalKind;
using detector::SignalSeverity;
constexpr std::string_view kTarget = "rmm_ransomware_guard::watcher";

// `prefix` covers `path` component by component (an empty trailing component ignored).
bool has_prefix(const fs::path& path, const fs::path& prefix) {
    auto p = path.begin();
    for (const auto& part : prefix) {
        if (part.empty()) continue;
        if (p == path.end() || *p != part) return false;
        ++p;
    }
    return true;
}

}  // namespace

std::optional<std::string> read_head(const fs::path& path, std::size_t max_bytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> out;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        std::string buf(max_bytes, '\0');
        ssize_t n = -1;
        do {
            n = ::read(fd, buf.data(), buf.size());
        } while (n < 0 && errno == EINTR);
        if (n > 0) {
            buf.resize(static_cast<std::size_t>(n));
            out = std::move(buf);
        }
    }
    ::close(fd);
    return out;
}

Signal guard_disabled_signal(std::uint32_t max_signals_per_min) {
    Signal s;
    s.kind = SignalKind::GuardDisabled;
    s.severity = SignalSeverity::High;
    s.detail = "{\"reason\":\"signal_burst\",\"threshold_per_min\":" +
               std::to_string(max_signals_per_min) + "}";
    return s;
}

Signal guard_rearmed_signal() {
    Signal s;
    s.kind = SignalKind::GuardRearmed;
    s.severity = SignalSeverity::Low;
    s.detail = "{\"reason\":\"cooldown_elapsed\"}";
    return s;
}

RansomwareWatcher::RansomwareWatcher(std::vector<fs::path> roots,
                                     std::shared_ptr<sink::SignalSink> sink, WatcherConfig settings,
                                     double entropy_threshold, double critical_entropy_threshold,
                                     NowFn now)
    : roots_(std::move(roots)),
      sink_(std::move(sink)),
      settings_(std::move(settings)),
      detector_(entropy_threshold, critical_entropy_threshold),
      now_(std::move(now)),
      tracker_(settings_.extension_window, settings_.extension_threshold, 10, 10000) {
    if (!now_) now_ = [time = settings_.time] { return time->monotonic(); };
}

std::shared_ptr<RansomwareWatcher> RansomwareWatcher::create(
    std::vector<fs::path> roots, std::shared_ptr<sink::SignalSink> sink, WatcherConfig settings,
    double entropy_threshold, double critical_entropy_threshold, NowFn now) {
    return std::shared_ptr<RansomwareWatcher>(
        new RansomwareWatcher(std::move(roots), std::move(sink), std::move(settings),
                              entropy_threshold, critical_entropy_threshold, std::move(now)));
}

bool RansomwareWatcher::is_whitelisted(const fs::path& path) const {
    for (const auto& prefix : settings_.whitelist_paths) {
        if (has_prefix(path, prefix)) return true;
    }
    const auto ext = detector::extension_of(path);
    if (!ext || !rmm_base::text::is_utf8(*ext)) return false;
    for (const auto& allowed : settings_.whitelist_extensions) {
        if (allowed.size() == ext->size() && rmm_base::text::iequals_ascii(allowed, *ext))
            return true;
    }
    return false;
}

bool RansomwareWatcher::disabled() const {
    std::lock_guard lock(guard_mu_);
    return disabled_;
}

bool RansomwareWatcher::disabled_should_skip(Clock::time_point now) {
    {
        std::lock_guard lock(guard_mu_);
        if (!disabled_) return false;
        if (!disabled_at_ || now - *disabled_at_ < settings_.rearm_cooldown) return true;
        disabled_ = false;
        disabled_at_.reset();
        signal_times_.clear();
    }
    log::info(kTarget, "ransomware-guard re-armed after cooldown",
              {{"event", "ransomware_guard.rearmed"}});
    sink_->emit(guard_rearmed_signal());
    return false;
}

bool RansomwareWatcher::allow_event(Clock::time_point now) {
    std::lock_guard lock(events_mu_);
    while (!event_times_.empty() && event_times_.front() < now - std::chrono::seconds(1))
        event_times_.pop_front();
    if (event_times_.size() >= settings_.max_events_per_sec) return false;
    event_times_.push_back(now);
    return true;
}

bool RansomwareWatcher::admit() {
    const auto now = now_();
    if (disabled_should_skip(now)) return false;
    return allow_event(now);
}

void RansomwareWatcher::note_signal_and_maybe_disable(Clock::time_point now) {
    std::size_t in_minute = 0;
    bool newly = false;
    {
        std::lock_guard lock(guard_mu_);
        while (!signal_times_.empty() && signal_times_.front() < now - std::chrono::seconds(60))
            signal_times_.pop_front();
        signal_times_.push_back(now);
        in_minute = signal_times_.size();
        if (in_minute > settings_.max_signals_per_min) {
            newly = !disabled_;
            disabled_ = true;
            disabled_at_ = now;
        }
    }
    if (newly) {
        log::warn(kTarget, "ransomware-guard auto-disabled (sustained signal burst)",
                  {{"signals_per_min", static_cast<std::uint64_t>(in_minute)}});
        sink_->emit(guard_disabled_signal(settings_.max_signals_per_min));
    }
}

void RansomwareWatcher::judge(const fs::path& path) {
    if (is_whitelisted(path)) return;
    std::optional<double> entropy;
    if (auto head = read_head(path, settings_.head_bytes)) entropy = detector::head_entropy(*head);
    std::optional<extension_tracker::MassExtensionChange> change;
    {
        std::lock_guard lock(tracker_mu_);
        change = tracker_.record_at(path, now_());
    }
    auto signal = detector_.evaluate({path, entropy, std::move(change)});
    if (!signal) return;
    note_signal_and_maybe_disable(now_());
    sink_->emit(std::move(*signal));
}

void RansomwareWatcher::handle_file_event(const fs::path& path) {
    if (!admit()) return;
    judge(path);
}

void RansomwareWatcher::on_inotify_event(int fd, WatchTable& table, int wd, std::uint32_t mask,
                                         std::string_view name) {
    if (!admit()) return;
    if (name.empty()) return;
    const auto it = table.find(wd);
    if (it == table.end()) return;
    const fs::path path = it->second / std::string(name);
    if ((mask & IN_ISDIR) && (mask & IN_CREATE)) {
        const int nwd = ::inotify_add_watch(fd, path.c_str(), kWatchMask);
        if (nwd >= 0) table[nwd] = path;
        return;
    }
    judge(path);
}

asio::awaitable<tl::expected<void, std::error_code>> RansomwareWatcher::run() {
    auto self = shared_from_this();
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) co_return tl::make_unexpected(std::error_code(errno, std::generic_category()));
    auto table = std::make_shared<WatchTable>();
    auto watch = rmm_base::rt::run_blocking_job([self, fd, table] {
        for (const auto& root : self->roots_) add_watches_recursive(fd, root, kWatchMask, *table);
        return 0;
    });
    (void)co_await std::move(watch);

    auto ex = co_await asio::this_coro::executor;
    auto stream = std::make_shared<asio::posix::stream_descriptor>(ex);
    boost::system::error_code assign_ec;
    stream->assign(fd, assign_ec);
    if (assign_ec) {
        ::close(fd);
        co_return tl::make_unexpected(std::error_code(assign_ec.value(), std::generic_category()));
    }
    auto reader = [self, stream, fd, table]() -> asio::awaitable<void> {
        alignas(inotify_event) std::array<char, 4096> buf{};
        for (;;) {
            boost::system::error_code ec;
            const std::size_t n = co_await stream->async_read_some(
                asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
            if (ec == asio::error::eof || ec == asio::error::operation_aborted) co_return;
            if (ec || n == 0) continue;
            std::string chunk(buf.data(), n);
            auto handle =
                rmm_base::rt::run_blocking_job([self, fd, table, chunk = std::move(chunk)] {
                    std::size_t at = 0;
                    while (at + sizeof(inotify_event) <= chunk.size()) {
                        inotify_event ev{};
                        std::memcpy(&ev, chunk.data() + at, sizeof ev);
                        const char* name_at = chunk.data() + at + sizeof(inotify_event);
                        const std::size_t name_room = std::min<std::size_t>(
                            ev.len, chunk.size() - at - sizeof(inotify_event));
                        const std::string_view name(name_at, ::strnlen(name_at, name_room));
                        self->on_inotify_event(fd, *table, ev.wd, ev.mask, name);
                        at += sizeof(inotify_event) + ev.len;
                    }
                    return 0;
                });
            (void)co_await std::move(handle);
        }
    };
    auto read_branch = reader();
    co_await std::move(read_branch);
    co_return tl::expected<void, std::error_code>{};
}

}  // namespace rmm_ransomware_guard::watcher
