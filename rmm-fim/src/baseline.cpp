#include "rmm_fim/baseline.hpp"

#include <rmm_base/unique_fd.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <limits>

#include <nlohmann/json.hpp>

#include <rmm_base/crypto.hpp>
#include <rmm_base/json.hpp>
#include <rmm_base/text.hpp>

namespace rmm_fim::baseline {
namespace {

namespace fs = std::filesystem;

std::error_code last_error() {
    return {errno, std::generic_category()};
}

using Fd = rmm_base::UniqueFd;

}  // namespace

tl::expected<std::string, std::error_code> compute_sha256(const fs::path& path) {
    return digest_content(path).map([](ContentDigest d) { return std::move(d.sha256); });
}

tl::expected<ContentDigest, std::error_code> digest_content(const fs::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) return tl::make_unexpected(last_error());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return tl::make_unexpected(last_error());
    if (!S_ISREG(st.st_mode)) {
        return tl::make_unexpected(std::make_error_code(
            S_ISDIR(st.st_mode) ? std::errc::is_a_directory : std::errc::invalid_argument));
    }
    rmm_base::crypto::Sha256 hash;
    std::uint64_t size = 0;
    std::array<std::uint8_t, 65536> buf{};
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return tl::make_unexpected(last_error());
        }
        if (n == 0) break;
        hash.update(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
        size += static_cast<std::uint64_t>(n);
    }
    const auto digest = hash.finish();
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (const auto b : digest) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
    }
    return ContentDigest{std::move(out), size};
}

BaselineMap load_baseline(const fs::path& path) {
    BaselineMap map;
    // Only a regular file is read; a FIFO or device in its place must not block the start.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) return map;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return map;
    std::string text;
    std::array<char, 65536> buf{};
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf.data(), static_cast<std::size_t>(n));
    }
    if (!rmm_base::text::is_utf8(text)) return map;
    // The agent's own file, one member a watched file: no bound on values beyond its length.
    rmm_base::json::ParseOptions whole;
    whole.max_values = std::numeric_limits<std::size_t>::max();
    const auto doc = rmm_base::json::parse_bounded(text, whole).value_or(nlohmann::json());
    if (!doc.is_object()) return map;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        if (!it.value().is_string()) return {};
        map.emplace(it.key(), it.value().get<std::string>());
    }
    return map;
}

tl::expected<std::string, std::string> serialize_baseline(const BaselineMap& map) {
    nlohmann::json doc = nlohmann::json::object();
    for (const auto& [path, digest] : map) {
        doc[rmm_base::text::to_utf8_lossy(path)] = rmm_base::text::to_utf8_lossy(digest);
    }
    try {
        return doc.dump();
    } catch (const std::exception& e) {
        return tl::make_unexpected(std::string(e.what()));
    }
}

fs::path temporary_of(const fs::path& path) {
    fs::path tmp = path;
    tmp.replace_extension(path.extension().string() + ".tmp");
    return tmp;
}

tl::expected<void, std::error_code> write_baseline_json(const fs::path& path,
                                                        const std::string& bytes) {
    if (path.has_parent_path()) {
        std::error_code ignored;
        fs::create_directories(path.parent_path(), ignored);
    }
    const fs::path tmp = temporary_of(path);
    // A stale temporary (or anything planted in its place) goes first; the new one is made
    // exclusively, so a link there can never redirect the write.
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return tl::make_unexpected(last_error());
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return tl::make_unexpected(last_error());
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return tl::make_unexpected(last_error());
        }
        done += static_cast<std::size_t>(n);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) return tl::make_unexpected(last_error());
    return {};
}

}  // namespace rmm_fim::baseline
