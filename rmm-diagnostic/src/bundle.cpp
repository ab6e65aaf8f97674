#include "rmm_diagnostic/bundle.hpp"

#include <rmm_base/unique_fd.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include <rmm_base/crypto.hpp>
#include <rmm_base/io_error.hpp>
#include <rmm_base/text.hpp>

#include "rmm_diagnostic/tar_gz.hpp"

namespace rmm_diagnostic::bundle {

namespace fs = std::filesystem;
using error::DiagnosticError;

namespace {

using Fd = rmm_base::UniqueFd;

DiagnosticError io_error(int err) {
    return DiagnosticError::io(rmm_base::io_error_text(err));
}

fs::path output_dir_of(const std::optional<std::string>& dir) {
    return dir ? fs::path(*dir) : fs::path(types::kDefaultOutputDir);
}

bool is_bundle_name(std::string_view name) {
    return name.starts_with(kFilePrefix) && name.ends_with(".tar.gz") &&
           name.size() > kFilePrefix.size() + 7;
}

// Opens the partial file exclusively and locks it; a stale unlocked one is removed first.
// EEXIST when another run holds it.
tl::expected<int, int> create_partial(const fs::path& path) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
                const int err = errno;
                ::close(fd);
                return tl::unexpected(err);
            }
            return fd;
        }
        const int err = errno;
        if (err != EEXIST || attempt > 0) return tl::unexpected(err);
        Fd stale(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (stale.get() < 0 || ::flock(stale.get(), LOCK_EX | LOCK_NB) != 0)
            return tl::unexpected(EEXIST);
        ::unlink(path.c_str());
    }
    return tl::unexpected(EEXIST);
}

// The k-th name for a bundle: the name itself, then "{stem}.2.tar.gz", "{stem}.3.tar.gz", ...
// (a sanitised id never holds a "."; so no other bundle's first name looks like these).
std::string nth_name(const std::string& name, int k) {
    if (k == 0) return name;
    const std::string stem = name.substr(0, name.size() - 7);
    return stem + "." + std::to_string(k + 1) + ".tar.gz";
}

// Renames without replacing: EEXIST when `to` exists.
int rename_noreplace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without the flag: a hard link never replaces either.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
    return 0;
}

tl::expected<std::string, DiagnosticError> sha256_fd(int fd) {
    rmm_base::crypto::Sha256 h;
    std::vector<std::uint8_t> buf(65536);
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
        if (n < 0) {
            if (errno == EINTR) continue;
            return tl::unexpected(io_error(errno));
        }
        if (n == 0) break;
        at += n;
        h.update(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
    }
    const auto digest = h.finish();
    return rmm_base::text::hex_encode(rmm_base::text::ByteView(digest.data(), digest.size()));
}

constexpr int kMaxNames = 1000;

}  // namespace

std::string sanitize_bundle_id(const std::optional<std::string>& id) {
    if (!id) return "adhoc";
    std::string out;
    const std::string_view s = *id;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < s.size() && chars < kMaxIdChars; ++chars) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-') {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        out += '_';
        // One "_" for the whole character (its continuation bytes skipped).
        std::size_t len = 1;
        if (c >= 0xC0) len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        std::size_t j = i + 1;
        while (j < s.size() && j < i + len && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80)
            ++j;
        i = j;
    }
    return out;
}

std::string bundle_file_name(std::chrono::system_clock::time_point now,
                             const std::optional<std::string>& id) {
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
    return std::string(kFilePrefix) + stamp + "-" + sanitize_bundle_id(id) + ".tar.gz";
}

tl::expected<std::string, DiagnosticError> sha256_file(const fs::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return tl::unexpected(io_error(errno));
    return sha256_fd(fd.get());
}

tl::expected<types::BundleResult, DiagnosticError> build_archive(
    const std::vector<types::BundleEntry>& entries, const types::BundleSpec& spec) {
    const fs::path dir = output_dir_of(spec.output_dir);
    std::error_code ec;
    const bool existed = fs::exists(dir, ec);
    fs::create_directories(dir, ec);
    if (ec) return tl::unexpected(io_error(ec.value()));
    // Private mode only on our own directory: an operator's existing --output-dir keeps its.
    if (!spec.output_dir || !existed) ::chmod(dir.c_str(), 0700);

    // A bundle never replaces another: a name in use (a bundle of the same id within the
    // same second, or its partial still being written) moves on to the next name.
    const std::string name = bundle_file_name(spec.time->now(), spec.bundle_id);
    int k = 0;
    fs::path partial;
    tl::expected<int, int> created = tl::unexpected(EEXIST);
    for (; k < kMaxNames; ++k) {
        partial = dir / (nth_name(name, k) + ".partial");
        created = create_partial(partial);
        if (created || created.error() != EEXIST) break;
    }
    if (!created) return tl::unexpected(io_error(created.error()));
    Fd fd(*created);  // the lock lasts until the file is closed

    {
        tar_gz::TarGzWriter tar(fd.get());
        if (auto opened = tar.open(6); !opened)
            return tl::unexpected(DiagnosticError::tar(opened.error()));
        for (const auto& e : entries) {
            const auto mtime =
                static_cast<std::int64_t>(std::chrono::system_clock::to_time_t(spec.time->now()));
            if (auto added = tar.add_file(e.path, e.data, 0600, mtime); !added)
                return tl::unexpected(DiagnosticError::tar(added.error()));
        }
        if (auto finished = tar.finish(); !finished)
            return tl::unexpected(DiagnosticError::tar(finished.error()));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return tl::unexpected(io_error(errno));
    if (::fchmod(fd.get(), 0600) != 0) return tl::unexpected(io_error(errno));
    // Size and checksum of the bytes written, from the file itself.
    auto digest = sha256_fd(fd.get());
    if (!digest) return tl::unexpected(digest.error());
    fs::path final_path;
    int err = EEXIST;
    for (; k < kMaxNames; ++k) {
        final_path = dir / nth_name(name, k);
        err = rename_noreplace(partial, final_path);
        if (err != EEXIST) break;
    }
    if (err != 0) return tl::unexpected(io_error(err));
    types::BundleResult r;
    r.path = final_path.string();
    r.sha256 = std::move(*digest);
    r.bundle_id = spec.bundle_id;
    r.size_bytes = static_cast<std::uint64_t>(st.st_size);
    r.entry_count = static_cast<std::uint32_t>(entries.size());
    return r;
}

void sweep_output_dir(const std::optional<std::string>& dir, std::size_t keep) {
    std::error_code ec;
    fs::directory_iterator it(output_dir_of(dir), ec);
    if (ec) return;
    struct Bundle {
        fs::path path;
        fs::file_time_type mtime;
    };
    std::vector<Bundle> bundles;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = rmm_base::text::to_utf8_lossy(it->path().filename().string());
        if (name.ends_with(".partial") && name.size() >= 8) {
            if (!is_bundle_name(std::string_view(name).substr(0, name.size() - 8))) continue;
            // Only a partial that no run is writing (its writer holds the lock).
            Fd fd(::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
            if (fd.get() >= 0 && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0)
                ::unlink(it->path().c_str());
            continue;
        }
        if (!is_bundle_name(name)) continue;
        std::error_code mec;
        auto t = fs::last_write_time(it->path(), mec);
        if (mec) continue;
        bundles.push_back({it->path(), t});
    }
    if (bundles.size() <= keep) return;
    std::stable_sort(bundles.begin(), bundles.end(),
                     [](const Bundle& a, const Bundle& b) { return a.mtime > b.mtime; });
    for (std::size_t i = keep; i < bundles.size(); ++i) {
        std::error_code rec;
        fs::remove(bundles[i].path, rec);
    }
}

}  // namespace rmm_diagnostic::bundle
