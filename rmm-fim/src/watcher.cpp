#include "rmm_fim/watcher.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <rmm_base/fs.hpp>
#include <rmm_base/rt/blocking_job.hpp>

namespace rmm_fim::watcher {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using baseline::BaselineMap;
using sink::FimChangeKind;

// The entry's own type, links not followed: directory, or something else; nothing when it
// cannot be determined.
std::uint64_t size_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

bool exists_following(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

void walk_and_baseline(const fs::path& root, BaselineMap& map, const std::vector<fs::path>& skip) {
    std::vector<fs::path> stack{root};
    while (!stack.empty()) {
        const fs::path dir = std::move(stack.back());
        stack.pop_back();
        std::vector<fs::path> entries;
        if (!rmm_base::fs::list_dir(dir, entries)) continue;
        for (auto& entry : entries) {
            if (rmm_base::fs::is_dir_no_follow(entry)) {
                stack.push_back(std::move(entry));
                continue;
            }
            if (std::find(skip.begin(), skip.end(), entry) != skip.end()) continue;
            if (map.contains(entry.string())) continue;
            auto digest = baseline::compute_sha256(entry);
            if (digest) map.emplace(entry.string(), std::move(*digest));
        }
    }
}

tl::expected<std::size_t, std::string> accept_baseline_paths(const std::vector<fs::path>& roots,
                                                             const fs::path& baseline_path) {
    BaselineMap map;
    const std::vector<fs::path> skip = {baseline_path, baseline::temporary_of(baseline_path)};
    for (const auto& root : roots) walk_and_baseline(root, map, skip);
    auto bytes = baseline::serialize_baseline(map);
    if (!bytes) return tl::make_unexpected(bytes.error());
    auto written = baseline::write_baseline_json(baseline_path, *bytes);
    if (!written) return tl::make_unexpected(written.error().message());
    return map.size();
}

FimWatcher::FimWatcher(FimWatcherConfig config, std::shared_ptr<sink::FimEventSink> sink, NowFn now)
    : config_(std::move(config)), sink_(std::move(sink)), now_(std::move(now)) {
    if (!now_) now_ = [time = config_.time] { return time->monotonic(); };
}

std::shared_ptr<FimWatcher> FimWatcher::create(FimWatcherConfig config,
                                               std::shared_ptr<sink::FimEventSink> sink,
                                               NowFn now) {
    return std::shared_ptr<FimWatcher>(
        new FimWatcher(std::move(config), std::move(sink), std::move(now)));
}

baseline::BaselineMap FimWatcher::baseline_copy() const {
    std::lock_guard lock(mu_);
    return baseline_;
}

std::vector<fs::path> FimWatcher::own_files() const {
    return {config_.baseline_path, baseline::temporary_of(config_.baseline_path)};
}

bool FimWatcher::is_own_file(const fs::path& path) const {
    return path == config_.baseline_path || path == baseline::temporary_of(config_.baseline_path);
}

void FimWatcher::write_baseline() {
    std::string bytes;
    {
        std::lock_guard lock(mu_);
        auto s = baseline::serialize_baseline(baseline_);
        if (!s) return;
        bytes = std::move(*s);
    }
    (void)baseline::write_baseline_json(config_.baseline_path, bytes);
}

void FimWatcher::bootstrap() {
    BaselineMap loaded = baseline::load_baseline(config_.baseline_path);
    {
        std::lock_guard lock(mu_);
        for (const auto& [path, old_digest] : loaded) {
            if (!exists_following(path)) {
                reported_[path] = Deleted{};
                sink_->emit({FimChangeKind::Deleted, path, old_digest, std::nullopt, 0});
                continue;
            }
            auto content = baseline::digest_content(path);
            if (!content) continue;
            if (content->sha256 != old_digest) {
                reported_[path] = content->sha256;
                sink_->emit(
                    {FimChangeKind::Modified, path, old_digest, content->sha256, content->size});
            }
        }
    }
    const auto skip = own_files();
    for (const auto& root : config_.paths) walk_and_baseline(root, loaded, skip);
    {
        std::lock_guard lock(mu_);
        baseline_ = std::move(loaded);
    }
    write_baseline();
}

bool FimWatcher::admit() {
    const auto now = now_();
    std::lock_guard lock(mu_);
    while (!event_times_.empty() && event_times_.front() < now - std::chrono::seconds(1))
        event_times_.pop_front();
    if (event_times_.size() >= config_.max_events_per_sec) return false;
    event_times_.push_back(now);
    return true;
}

void FimWatcher::on_inotify_event(int fd, WatchTable& table, int wd, std::uint32_t mask,
                                  std::string_view name) {
    if (!admit()) return;
    if (mask & IN_Q_OVERFLOW) {
        rescan(fd, table);
        return;
    }
    if (name.empty()) return;
    const auto it = table.find(wd);
    if (it == table.end()) return;
    const fs::path path = it->second / std::string(name);
    if (is_own_file(path)) return;
    if ((mask & IN_ISDIR) && (mask & IN_CREATE)) {
        const int nwd = ::inotify_add_watch(fd, path.c_str(), kWatchMask);
        if (nwd >= 0) table[nwd] = path;
        return;
    }
    handle_event(path, mask);
}

void FimWatcher::handle_event(const fs::path& path, std::uint32_t mask) {
    if (mask & (IN_MOVED_FROM | IN_DELETE)) {
        std::string old_digest;
        {
            std::lock_guard lock(mu_);
            const auto b = baseline_.find(path.string());
            if (b == baseline_.end()) return;  // never a monitored file
            old_digest = b->second;
            const auto r = reported_.find(path.string());
            if (r != reported_.end() && std::holds_alternative<Deleted>(r->second)) return;
            reported_[path.string()] = Deleted{};
        }
        sink_->emit({FimChangeKind::Deleted, path, old_digest, std::nullopt, 0});
        return;
    }
    content_event(path, true);
}

void FimWatcher::content_event(const fs::path& path, bool write_new) {
    auto content = baseline::digest_content(path);
    if (!content) return;
    const std::string* digest = &content->sha256;
    const std::uint64_t size = content->size;
    const std::string key = path.string();
    std::optional<sink::FimEvent> event;
    bool added = false;
    {
        std::lock_guard lock(mu_);
        const auto b = baseline_.find(key);
        if (b == baseline_.end()) {
            baseline_.emplace(key, *digest);
            reported_[key] = *digest;
            added = true;
            event = sink::FimEvent{FimChangeKind::Created, path, std::nullopt, *digest, size};
        } else if (b->second == *digest) {
            reported_.erase(key);
        } else {
            const auto r = reported_.find(key);
            const std::string* same =
                r == reported_.end() ? nullptr : std::get_if<std::string>(&r->second);
            if (same == nullptr || *same != *digest) {
                reported_[key] = *digest;
                event = sink::FimEvent{FimChangeKind::Modified, path, b->second, *digest, size};
            }
        }
    }
    if (added && write_new) write_baseline();
    if (event) sink_->emit(std::move(*event));
}

void FimWatcher::rescan(int fd, WatchTable& table) {
    for (const auto& root : config_.paths) add_watches_recursive(fd, root, kWatchMask, table);
    // Known files: gone, changed or back to their baseline content.
    BaselineMap known = baseline_copy();
    for (const auto& [path, old_digest] : known) {
        if (!exists_following(path)) {
            handle_event(path, IN_DELETE);
        } else {
            content_event(path, false);
        }
    }
    // New files: added and reported, the baseline written once.
    BaselineMap now = known;
    const auto skip = own_files();
    for (const auto& root : config_.paths) walk_and_baseline(root, now, skip);
    bool added = false;
    for (const auto& [path, digest] : now) {
        if (known.contains(path)) continue;
        {
            std::lock_guard lock(mu_);
            if (baseline_.contains(path)) continue;
            baseline_.emplace(path, digest);
            reported_[path] = digest;
        }
        added = true;
        sink_->emit({FimChangeKind::Created, path, std::nullopt, digest, size_of(path)});
    }
    if (added) write_baseline();
}

asio::awaitable<tl::expected<void, std::error_code>> FimWatcher::run() {
    auto self = shared_from_this();
    auto boot = rmm_base::rt::run_blocking_job([self] {
        self->bootstrap();
        return 0;
    });
    (void)co_await std::move(boot);

    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) co_return tl::make_unexpected(std::error_code(errno, std::generic_category()));
    auto table = std::make_shared<WatchTable>();
    auto watch = rmm_base::rt::run_blocking_job([self, fd, table] {
        for (const auto& root : self->config_.paths)
            add_watches_recursive(fd, root, kWatchMask, *table);
        return 0;
    });
    (void)co_await std::move(watch);

    auto ex = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor stream(ex);
    boost::system::error_code assign_ec;
    stream.assign(fd, assign_ec);
    if (assign_ec) {
        ::close(fd);
        co_return tl::make_unexpected(std::error_code(assign_ec.value(), std::generic_category()));
    }
    alignas(inotify_event) std::array<char, 4096> buf{};
    for (;;) {
        boost::system::error_code ec;
        const std::size_t n = co_await stream.async_read_some(
            asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::eof) co_return tl::expected<void, std::error_code>{};
        if (ec == asio::error::operation_aborted) co_return tl::expected<void, std::error_code>{};
        if (ec || n == 0) continue;
        std::string chunk(buf.data(), n);
        auto handle = rmm_base::rt::run_blocking_job([self, fd, table, chunk = std::move(chunk)] {
            std::size_t at = 0;
            while (at + sizeof(inotify_event) <= chunk.size()) {
                inotify_event ev{};
                std::memcpy(&ev, chunk.data() + at, sizeof ev);
                const char* name_at = chunk.data() + at + sizeof(inotify_event);
                const std::size_t name_room =
                    std::min<std::size_t>(ev.len, chunk.size() - at - sizeof(inotify_event));
                const std::string_view name(name_at, ::strnlen(name_at, name_room));
                self->on_inotify_event(fd, *table, ev.wd, ev.mask, name);
                at += sizeof(inotify_event) + ev.len;
            }
            return 0;
        });
        (void)co_await std::move(handle);
    }
}

}  // namespace rmm_fim::watcher
