#include "rmm_base/glob.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "rmm_base/log.hpp"

namespace rmm_base::glob {
namespace {

namespace fs = std::filesystem;

// Matches a bracket expression starting at pattern[i] == '['; advances i past it.
// Returns whether `c` is in the set; `ok` false when the bracket is not closed.
bool match_class(std::string_view p, std::size_t& i, unsigned char c, bool& ok) {
    std::size_t j = i + 1;
    bool negate = false;
    if (j < p.size() && p[j] == '!') {
        negate = true;
        ++j;
    }
    bool found = false;
    bool first = true;
    while (j < p.size() && (first || p[j] != ']')) {
        first = false;
        const auto lo = static_cast<unsigned char>(p[j]);
        if (j + 2 < p.size() && p[j + 1] == '-' && p[j + 2] != ']') {
            const auto hi = static_cast<unsigned char>(p[j + 2]);
            if (lo <= c && c <= hi) found = true;
            j += 3;
        } else {
            if (lo == c) found = true;
            ++j;
        }
    }
    if (j >= p.size()) {
        ok = false;
        return false;
    }
    ok = true;
    i = j + 1;
    return found != negate;
}

// Syntax of one component; the error text, or empty.
std::string check_component(std::string_view c) {
    if (c.find("***") != std::string_view::npos)
        return "wildcards are either regular `*` or recursive `**`";
    const auto dd = c.find("**");
    if (dd != std::string_view::npos && c != "**")
        return "recursive wildcards must form a single path component";
    for (std::size_t i = 0; i < c.size(); ++i) {
        if (c[i] != '[') continue;
        std::size_t j = i + 1;
        if (j < c.size() && c[j] == '!') ++j;
        if (j < c.size() && c[j] == ']') ++j;  // a leading ']' is a member
        while (j < c.size() && c[j] != ']') ++j;
        if (j >= c.size()) return "invalid range pattern";
        i = j;
    }
    return {};
}

bool is_dir_no_follow(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists_following(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

// Sorted names of a directory; empty when it cannot be read.
std::vector<std::string> names_of(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    fs::directory_iterator it(dir.empty() ? fs::path(".") : dir, ec);
    if (ec) return out;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        out.push_back(it->path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

fs::path join(const fs::path& base, const std::string& name) {
    return base.empty() ? fs::path(name) : base / name;
}

// `dir` and every directory below it (not through links), depth-first in name order.
void directories_below(const fs::path& dir, std::vector<fs::path>& out) {
    out.push_back(dir);
    for (const auto& name : names_of(dir)) {
        const fs::path child = join(dir, name);
        if (is_dir_no_follow(child)) directories_below(child, out);
    }
}

}  // namespace

bool has_wildcard(std::string_view pattern) noexcept {
    return pattern.find_first_of("*?[") != std::string_view::npos;
}

bool match_component(std::string_view p, std::string_view n) noexcept {
    std::size_t pi = 0, ni = 0;
    std::size_t star = std::string_view::npos, star_n = 0;
    while (ni < n.size()) {
        if (pi < p.size() && p[pi] == '*') {
            star = ++pi;
            star_n = ni;
            continue;
        }
        if (pi < p.size()) {
            if (p[pi] == '?') {
                ++pi;
                ++ni;
                continue;
            }
            if (p[pi] == '[') {
                std::size_t i = pi;
                bool ok = true;
                if (match_class(p, i, static_cast<unsigned char>(n[ni]), ok) && ok) {
                    pi = i;
                    ++ni;
                    continue;
                }
                if (!ok && n[ni] == '[') {  // an unclosed bracket is literal here
                    ++pi;
                    ++ni;
                    continue;
                }
            } else if (p[pi] == n[ni]) {
                ++pi;
                ++ni;
                continue;
            }
        }
        if (star == std::string_view::npos) return false;
        pi = star;
        ni = ++star_n;
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    return pi == p.size();
}

tl::expected<std::vector<fs::path>, std::string> expand(std::string_view pattern) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    const bool absolute = !pattern.empty() && pattern.front() == '/';
    while (start <= pattern.size()) {
        const std::size_t slash = pattern.find('/', start);
        const std::string_view part = pattern.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (!part.empty()) parts.emplace_back(part);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    for (const auto& part : parts) {
        if (auto err = check_component(part); !err.empty()) return tl::make_unexpected(err);
    }
    std::vector<fs::path> current = {absolute ? fs::path("/") : fs::path()};
    for (const auto& part : parts) {
        std::vector<fs::path> next;
        if (part == "**") {
            for (const auto& base : current) {
                if (base.empty() || is_dir_no_follow(base) || fs::is_directory(base))
                    directories_below(base, next);
            }
        } else if (!has_wildcard(part)) {
            for (const auto& base : current) {
                const fs::path p = join(base, part);
                if (exists_following(p)) next.push_back(p);
            }
        } else {
            for (const auto& base : current) {
                for (const auto& name : names_of(base)) {
                    if (match_component(part, name)) next.push_back(join(base, name));
                }
            }
        }
        current = std::move(next);
    }
    // A relative "**" alone starts at the working directory, written as ".".
    for (auto& p : current) {
        if (p.empty()) p = ".";
    }
    return current;
}

std::vector<fs::path> expand_glob_paths(const std::vector<std::string>& patterns) {
    std::vector<fs::path> out;
    for (const auto& pattern : patterns) {
        if (!has_wildcard(pattern)) {
            out.emplace_back(pattern);
            continue;
        }
        auto matches = expand(pattern);
        if (!matches) {
            log::warn("veltrane_agent_server::security", "",
                      {{"event", "ransomware_guard.glob_invalid"},
                       {"pattern", pattern},
                       {"error", matches.error()}});
            continue;
        }
        out.insert(out.end(), matches->begin(), matches->end());
    }
    return out;
}

}  // namespace rmm_base::glob
