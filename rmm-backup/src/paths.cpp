#include "rmm_backup/paths.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "rmm_base/process.hpp"

namespace rmm_backup {

namespace paths {

namespace {

bool is_hex(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A byte shown as a quoted character in escaped form.
std::string quoted_char(unsigned char c) {
    char buf[16];
    switch (c) {
        case '\t':
            return "'\\t'";
        case '\r':
            return "'\\r'";
        case '\n':
            return "'\\n'";
        case '\0':
            return "'\\0'";
        case '\'':
            return "'\\''";
        case '\\':
            return "'\\\\'";
        default:
            break;
    }
    if (c < 0x20 || (c >= 0x7f && c < 0xa0) || c == 0xad) {
        std::snprintf(buf, sizeof buf, "'\\u{%x}'", c);
        return buf;
    }
    if (c < 0x80) return std::string("'") + static_cast<char>(c) + "'";
    std::string s = "'";
    s += static_cast<char>(0xc0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3f));
    s += "'";
    return s;
}

// Whole-component prefix test.
bool under(std::string_view path, std::string_view prefix) {
    if (path.size() < prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return false;
    return path.size() == prefix.size() || path[prefix.size()] == '/';
}

bool has_component(std::string_view path, std::string_view name) {
    std::size_t start = 0;
    while (start <= path.size()) {
        auto slash = path.find('/', start);
        std::string_view comp = path.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (comp == name) return true;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return false;
}

// Refuses a path at or below one of the agent's own directories.
tl::expected<void, std::string> outside_agent_dirs(std::string_view path) {
    for (auto prefix : kAgentPrefixes)
        if (under(path, prefix))
            return tl::unexpected("path " + std::string(path) + " is inside blocklisted prefix " +
                                  std::string(prefix));
    return {};
}

std::string os_text(int err) {
    namespace bp = rmm_base::process;
    return bp::Error{bp::Error::Kind::Io, err, {}}.to_string();
}

}  // namespace

tl::expected<void, std::string> validate_job_id(std::string_view id) {
    if (id.size() != 36)
        return tl::unexpected("expected 36-char UUID, got " + std::to_string(id.size()) + " chars");
    for (std::size_t i = 0; i < 36; ++i) {
        const auto c = static_cast<unsigned char>(id[i]);
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-')
                return tl::unexpected("expected '-' at position " + std::to_string(i) + ", got " +
                                      quoted_char(c));
        } else if (!is_hex(c)) {
            return tl::unexpected("non-hex character at position " + std::to_string(i) + ": " +
                                  quoted_char(c));
        }
    }
    return {};
}

tl::expected<void, std::string> check_file_name_id(std::string_view id) {
    constexpr std::size_t kMaxBytes = 200;
    if (id.empty() || id == "." || id == ".." || id.find('/') != std::string_view::npos ||
        id.find('\0') != std::string_view::npos || id.size() > kMaxBytes)
        return tl::unexpected(
            "job id cannot name a file: it must not be empty, \".\" or \"..\", hold \"/\" or "
            "NUL, or exceed " +
            std::to_string(kMaxBytes) + " bytes");
    return {};
}

tl::expected<std::string, std::string> validate_source_path(std::string_view path) {
    if (path.empty()) return tl::unexpected(std::string("empty source path"));
    const bool ends_parent =
        path == ".." || (path.size() >= 3 && path.substr(path.size() - 3) == "/..");
    if (path.find("/../") != std::string_view::npos || ends_parent)
        return tl::unexpected("source contains parent-directory reference: " + std::string(path));
    const std::string p(path);
    char buf[PATH_MAX];
    if (::realpath(p.c_str(), buf) == nullptr)
        return tl::unexpected("could not canonicalise " + p + ": " + os_text(errno));
    std::string canonical(buf);
    if (has_component(canonical, ".."))
        return tl::unexpected("canonical path still contains '..': " + canonical);
    return canonical;
}

tl::expected<void, std::string> ensure_blocklist(std::string_view path) {
    for (auto prefix : kBlockedPrefixes)
        if (under(path, prefix))
            return tl::unexpected("path " + std::string(path) + " is inside blocklisted prefix " +
                                  std::string(prefix));
    if (has_component(path, ".ssh"))
        return tl::unexpected("path " + std::string(path) + " descends into a .ssh directory");
    return {};
}

std::vector<std::string> blocked_excludes(const std::vector<std::string>& sources) {
    std::vector<std::string> out;
    for (auto prefix : kBlockedPrefixes) {
        for (const auto& s : sources) {
            const std::string_view src = s;
            const bool above = src == "/" || (under(prefix, src) && prefix != src);
            if (above) {
                out.emplace_back(prefix);
                break;
            }
        }
    }
    out.emplace_back(".ssh");
    return out;
}

tl::expected<void, std::string> check_restore_target(std::string_view target) {
    const bool ends_parent = target.size() >= 3 && target.substr(target.size() - 3) == "/..";
    if (target.empty() || target.front() != '/' || target.find("/../") != std::string_view::npos ||
        ends_parent)
        return tl::unexpected(std::string("restore target must be an absolute path without '..'"));
    namespace fs = std::filesystem;
    const fs::path lexical = fs::path(std::string(target)).lexically_normal();
    std::string text = lexical.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    if (auto b = outside_agent_dirs(text); !b) return b;
    // The nearest existing ancestor, resolved, with the rest of the target appended.
    fs::path existing = lexical;
    fs::path rest;
    std::error_code ec;
    while (!fs::exists(existing, ec) && existing.has_relative_path()) {
        rest = existing.filename() / rest;
        existing = existing.parent_path();
    }
    const fs::path canonical = fs::canonical(existing, ec);
    if (!ec) {
        std::string resolved = (canonical / rest).lexically_normal().string();
        while (resolved.size() > 1 && resolved.back() == '/') resolved.pop_back();
        if (auto b = outside_agent_dirs(resolved); !b) return b;
    }
    return {};
}

}  // namespace paths

tl::expected<std::vector<std::string>, rmm_common::error::RmmError> validate_sources(
    const std::vector<std::string>& sources) {
    using rmm_common::error::RmmError;
    std::vector<std::string> out;
    for (const auto& s : sources) {
        auto canonical = paths::validate_source_path(s);
        if (!canonical) return tl::unexpected(RmmError::policy_invalid(canonical.error()));
        if (auto b = paths::ensure_blocklist(*canonical); !b)
            return tl::unexpected(RmmError::policy_invalid(b.error()));
        out.push_back(std::move(*canonical));
    }
    return out;
}

}  // namespace rmm_backup
