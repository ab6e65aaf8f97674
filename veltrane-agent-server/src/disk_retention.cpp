#include "veltrane_agent_server/disk_retention.hpp"

#include <sys/stat.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <rmm_base/io_error.hpp>
#include <rmm_base/log.hpp>
#include <rmm_base/text.hpp>

namespace veltrane_agent_server::disk_retention {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
constexpr std::string_view kTarget = "veltrane_agent_server::disk_retention";

// The extension of a file name: after the last dot; a name whose only dot is its first
// character has none.
std::string_view extension_of(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return name.substr(dot + 1);
}

std::chrono::system_clock::time_point mtime_of(const struct stat& st) {
    using namespace std::chrono;
    return system_clock::time_point(duration_cast<system_clock::duration>(
        seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

std::size_t sweep_old_transcripts(const fs::path& dir, std::chrono::system_clock::time_point cutoff) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return 0;
    std::size_t removed = 0;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::path& p = it->path();
        const std::string name = p.filename().string();
        const std::string_view ext = extension_of(name);
        if (!rmm_base::text::is_utf8(ext) || (ext != "jsonl" && ext != "cast")) continue;
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) continue;
        if (mtime_of(st) < cutoff) {
            std::error_code rm_ec;
            if (fs::remove(p, rm_ec) && !rm_ec) ++removed;
        }
    }
    return removed;
}

tl::expected<void, std::string> cleanup_expired_snapshots(const fs::path& dir) {
    struct stat dst {};
    if (::stat(dir.c_str(), &dst) != 0) return {};
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return tl::unexpected(rmm_base::io_error_text(ec.value()));
    const auto now = std::chrono::system_clock::now();
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return tl::unexpected(rmm_base::io_error_text(ec.value()));
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) return tl::unexpected(rmm_base::io_error_text(errno));
        const auto mtime = mtime_of(st);
        if (mtime > now) continue;  // in the future: stays
        const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - mtime).count();
        if (age > 86400) {
            std::error_code rm_ec;
            fs::remove(it->path(), rm_ec);
        }
    }
    if (ec) return tl::unexpected(rmm_base::io_error_text(ec.value()));
    return {};
}

void run_sweep(const DiskRetentionConfig& config) {
    if (auto r = cleanup_expired_snapshots(config.firewall_snapshot_dir); !r) {
        rmm_base::log::debug(kTarget, "", {{"event", "disk_retention.firewall.err"}, {"error", r.error()}});
    }
    using namespace std::chrono;
    const auto now = system_clock::now();
    const auto retention = seconds(kRetentionDays * 86400);
    const auto epoch = system_clock::time_point{};
    const auto cutoff = now - epoch < retention ? epoch : now - retention;
    const std::size_t removed = sweep_old_transcripts(config.root, cutoff) +
                                sweep_old_transcripts(config.root / "terminals", cutoff) +
                                sweep_old_transcripts(config.root / "scripts", cutoff);
    if (removed > 0) {
        rmm_base::log::info(kTarget, "",
                            {{"event", "disk_retention.transcripts.pruned"},
                             {"removed", static_cast<std::uint64_t>(removed)},
                             {"retention_days", kRetentionDays}});
    }
}

namespace {

asio::awaitable<void> retention_loop(DiskRetentionConfig config, rmm_base::rt::CancellationToken token) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    rmm_base::rt::Interval interval(ex, config.period, rmm_base::rt::MissedTickBehavior::Delay);
    for (;;) {
        auto which = co_await (interval.tick() || token.cancelled());
        if (which.index() == 1) co_return;
        const DiskRetentionConfig* cfg = &config;
        try {
            auto sweep = [cfg] {
                run_sweep(*cfg);
                return true;
            };
            co_await rmm_base::rt::spawn_blocking(sweep);
        } catch (const std::exception&) {
            // A failed pass is swallowed; the next tick tries again.
        }
    }
}

}  // namespace

rmm_base::rt::TaskHandle<void> spawn_disk_retention(const rmm_base::rt::Executor& ex, DiskRetentionConfig config,
                                                    rmm_base::rt::CancellationToken token) {
    return rmm_base::rt::spawn(ex, retention_loop(std::move(config), std::move(token)));
}

}  // namespace veltrane_agent_server::disk_retention
