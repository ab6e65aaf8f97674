#include "rmm_base/disk_retention.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <memory>

#include <boost/asio/this_coro.hpp>

#include "rmm_base/io_error.hpp"
#include "rmm_base/log.hpp"
#include "rmm_base/rt/select.hpp"
#include "rmm_base/rt/timer.hpp"
#include "rmm_base/text.hpp"

namespace rmm_base::disk_retention {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace rt = rmm_base::rt;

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

// `days` before now, but not before 1970.
std::chrono::system_clock::time_point cutoff_days_ago(std::uint64_t days,
                                                      const rmm_base::TimeSource& time) {
    using namespace std::chrono;
    const auto now = time.now();
    const auto retention = seconds(days * 86400);
    const auto epoch = system_clock::time_point{};
    return now - epoch < retention ? epoch : now - retention;
}

}  // namespace

std::size_t remove_old_entries(const fs::path& dir, const std::function<ListStep()>& next,
                               const std::vector<std::string>& extensions,
                               std::chrono::system_clock::time_point cutoff) {
    std::size_t removed = 0;
    int failed_in_a_row = 0;
    for (;;) {
        const ListStep step = next();
        if (step.kind == ListStep::Kind::End) break;
        if (step.kind == ListStep::Kind::Failed) {
            // Skipped; a directory whose every read fails is given up.
            if (++failed_in_a_row >= kMaxFailedReadsInARow) break;
            continue;
        }
        failed_in_a_row = 0;
        const std::string_view ext = extension_of(step.name);
        if (!rmm_base::text::is_utf8(ext) ||
            std::find(extensions.begin(), extensions.end(), ext) == extensions.end())
            continue;
        const fs::path p = dir / step.name;
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) continue;
        if (mtime_of(st) < cutoff) {
            std::error_code rm_ec;
            if (fs::remove(p, rm_ec) && !rm_ec) ++removed;
        }
    }
    return removed;
}

std::size_t remove_old_files(const fs::path& dir, const std::vector<std::string>& extensions,
                             std::chrono::system_clock::time_point cutoff) {
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), ::closedir);
    if (!listing) return 0;
    const auto next = [&listing]() -> ListStep {
        for (;;) {
            errno = 0;
            const struct dirent* entry = ::readdir(listing.get());
            if (entry == nullptr) {
                if (errno == 0) return {};
                return {ListStep::Kind::Failed, {}};
            }
            const std::string_view name(entry->d_name);
            if (name == "." || name == "..") continue;
            return {ListStep::Kind::Name, std::string(name)};
        }
    };
    return remove_old_entries(dir, next, extensions, cutoff);
}

tl::expected<void, std::string> remove_expired_entries(const fs::path& dir,
                                                       std::chrono::seconds max_age,
                                                       const TimeSource* time) {
    struct stat dst {};
    if (::stat(dir.c_str(), &dst) != 0) return {};
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return tl::unexpected(rmm_base::io_error_text(ec.value()));
    const auto now = time->now();
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return tl::unexpected(rmm_base::io_error_text(ec.value()));
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0)
            return tl::unexpected(rmm_base::io_error_text(errno));
        const auto mtime = mtime_of(st);
        if (mtime > now) continue;  // in the future: stays
        const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - mtime).count();
        if (age > max_age.count()) {
            std::error_code rm_ec;
            fs::remove(it->path(), rm_ec);
        }
    }
    if (ec) return tl::unexpected(rmm_base::io_error_text(ec.value()));
    return {};
}

void Rules::run_pass() const {
    for (const auto& rule : rules_) {
        if (rule.apply) rule.apply();
    }
}

Rule old_files_rule(OldFiles spec) {
    auto shared = std::make_shared<const OldFiles>(std::move(spec));
    Rule rule;
    rule.name = shared->name;
    rule.apply = [shared] {
        const auto cutoff = cutoff_days_ago(shared->retention_days, *shared->time);
        std::size_t removed = 0;
        for (const auto& dir : shared->dirs)
            removed += remove_old_files(dir, shared->extensions, cutoff);
        if (removed > 0) {
            rmm_base::log::info(kLogTarget, "",
                                {{"event", shared->pruned_event},
                                 {"removed", static_cast<std::uint64_t>(removed)},
                                 {"retention_days", shared->retention_days}});
        }
    };
    return rule;
}

Rule expired_entries_rule(ExpiredEntries spec) {
    auto shared = std::make_shared<const ExpiredEntries>(std::move(spec));
    Rule rule;
    rule.name = shared->name;
    rule.apply = [shared] {
        if (auto r = remove_expired_entries(shared->dir, shared->max_age, shared->time); !r) {
            rmm_base::log::debug(kLogTarget, "",
                                 {{"event", shared->error_event}, {"error", r.error()}});
        }
    };
    return rule;
}

namespace {

// Race branch: the interval's next tick.
asio::awaitable<void> next_tick(rt::Interval& interval) {
    (void)co_await interval.tick();
}

asio::awaitable<void> sweeper_loop(Rules rules, SweeperConfig config, rt::CancellationToken token) {
    auto ex = co_await asio::this_coro::executor;
    rt::Interval interval(ex, config.period, rt::MissedTickBehavior::Delay);
    for (;;) {
        auto race = rt::first_of(next_tick(interval), rt::wait_cancelled(token));
        const std::size_t which = co_await std::move(race);
        if (which == 1) co_return;
        const Rules* all = &rules;
        try {
            auto pass = [all] {
                all->run_pass();
                return true;
            };
            co_await rt::spawn_blocking(pass);
        } catch (const std::exception&) {
            // A failed pass is swallowed; the next tick tries again.
        }
    }
}

}  // namespace

rt::TaskHandle<void> spawn_sweeper(const rt::Executor& ex, Rules rules, SweeperConfig config,
                                   rt::CancellationToken token) {
    return rt::spawn(ex, sweeper_loop(std::move(rules), config, std::move(token)));
}

}  // namespace rmm_base::disk_retention
