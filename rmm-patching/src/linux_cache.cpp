#include "rmm_patching/linux_cache.hpp"

#include <sys/stat.h>

#include <charconv>

#include <rmm_base/fs.hpp>
#include <rmm_base/process.hpp>
#include <rmm_base/text.hpp>

#include "engine_util.hpp"

namespace rmm_patching::linux_cache {

std::uint64_t load_max_age_from_conf(const std::filesystem::path& path) {
    auto text = rmm_base::fs::read_file(path, 1024 * 1024);
    if (!text || !rmm_base::text::is_utf8(*text)) return kDefaultMaxAgeSeconds;
    for (auto raw : detail::split_lines(*text)) {
        const std::string_view line = rmm_base::text::trim(raw);
        if (line.empty() || line.front() == '#') continue;
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        if (rmm_base::text::trim(line.substr(0, eq)) != "apt_cache_max_age_seconds") continue;
        std::string_view v = rmm_base::text::trim(line.substr(eq + 1));
        while (!v.empty() && v.front() == '"') v.remove_prefix(1);
        while (!v.empty() && v.back() == '"') v.remove_suffix(1);
        if (v.empty()) continue;
        if (v.front() == '+') v.remove_prefix(1);
        if (v.empty()) continue;
        std::uint64_t n = 0;
        auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
        if (ec != std::errc() || p != v.data() + v.size()) continue;
        return n;
    }
    return kDefaultMaxAgeSeconds;
}

CacheAge evaluate_at(const std::filesystem::path& stamp, std::uint64_t max_age_s,
                     std::chrono::system_clock::time_point now) {
    struct stat st {};
    if (::stat(stamp.c_str(), &st) != 0) return Unknown{};
    const auto mtime = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    std::uint64_t age = 0;
    if (now > mtime)
        age = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(now - mtime).count());
    if (age > max_age_s) return Stale{age, max_age_s};
    return Fresh{age};
}

UpdateOutcome run_update(std::vector<std::string> env) {
    rmm_base::process::env_set(env, "DEBIAN_FRONTEND", "noninteractive");
    auto out = detail::run("apt-get", {"update", "-q"}, std::move(env));
    if (!out) return {-1, "spawn apt-get update: " + out.error().to_string()};
    return {detail::exit_code_of(out->status), rmm_base::text::to_utf8_lossy(out->stderr_bytes)};
}

}  // namespace rmm_patching::linux_cache
