#include "rmm_diagnostic/bundle.hpp"

#include <rmm_base/unique_fd.hpp>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include <rmm_base/crypto.hpp>
#include <rmm_base/io_error.hpp>
#include <rmm_base/text.hpp>

namespace rmm_diagnostic::bundle {

namespace fs = std::filesystem;
using error::DiagnosticError;

namespace {

using Fd = rmm_base::UniqueFd;

struct ArchiveDeleter {
    void operator()(struct archive* a) const noexcept { archive_write_free(a); }
};
struct EntryDeleter {
    void operator()(archive_entry* e) const noexcept { archive_entry_free(e); }
};

DiagnosticError io_error(int err) {
    return DiagnosticError::io(rmm_base::io_error_text(err));
}

std::string archive_text(struct archive* a) {
    const char* s = archive_error_string(a);
    if (s != nullptr) return s;
    return rmm_base::io_error_text(archive_errno(a));
}

fs::path output_dir_of(const std::optional<std::string>& dir) {
    return dir ? fs::path(*dir) : fs::path(types::kDefaultOutputDir);
}

bool is_bundle_name(std::string_view name) {
    return name.starts_with(kFilePrefix) && name.ends_with(".tar.gz") &&
           name.size() > kFilePrefix.size() + 7;
}

// Opens the partial file exclusively and locks it; a stale unlocked one is removed first.
tl::expected<int, DiagnosticError> create_partial(const fs::path& path) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
                const int err = errno;
                ::close(fd);
                return tl::unexpected(io_error(err));
            }
            return fd;
        }
        const int err = errno;
        if (err != EEXIST || attempt > 0) return tl::unexpected(io_error(err));
        Fd stale(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (stale.get() < 0 || ::flock(stale.get(), LOCK_EX | LOCK_NB) != 0)
            return tl::unexpected(io_error(EEXIST));
        ::unlink(path.c_str());
    }
    return tl::unexpected(io_error(EEXIST));
}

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
    rmm_base::crypto::Sha256 h;
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return tl::unexpected(io_error(errno));
        }
        if (n == 0) break;
        h.update(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
    }
    const auto digest = h.finish();
    return rmm_base::text::hex_encode(rmm_base::text::ByteView(digest.data(), digest.size()));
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

    const std::string name = bundle_file_name(spec.time->now(), spec.bundle_id);
    const fs::path final_path = dir / name;
    const fs::path partial = dir / (name + ".partial");
    auto created = create_partial(partial);
    if (!created) return tl::unexpected(created.error());
    Fd fd(*created);  // the lock lasts until the file is closed

    {
        std::unique_ptr<struct archive, ArchiveDeleter> a(archive_write_new());
        if (!a) return tl::unexpected(DiagnosticError::tar("out of memory"));
        if (archive_write_set_format_gnutar(a.get()) != ARCHIVE_OK ||
            archive_write_add_filter_gzip(a.get()) != ARCHIVE_OK ||
            archive_write_set_options(a.get(), "gzip:compression-level=6,gzip:!timestamp") !=
                ARCHIVE_OK ||
            archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK ||
            archive_write_open_fd(a.get(), fd.get()) != ARCHIVE_OK)
            return tl::unexpected(DiagnosticError::tar(archive_text(a.get())));
        for (const auto& e : entries) {
            std::unique_ptr<archive_entry, EntryDeleter> entry(archive_entry_new());
            archive_entry_set_pathname(entry.get(), e.path.c_str());
            archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.data.size()));
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            archive_entry_set_perm(entry.get(), 0600);
            archive_entry_set_mtime(entry.get(),
                                    std::chrono::system_clock::to_time_t(spec.time->now()), 0);
            if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK)
                return tl::unexpected(DiagnosticError::tar(archive_text(a.get())));
            if (!e.data.empty() && archive_write_data(a.get(), e.data.data(), e.data.size()) !=
                                       static_cast<la_ssize_t>(e.data.size()))
                return tl::unexpected(DiagnosticError::tar(archive_text(a.get())));
        }
        if (archive_write_close(a.get()) != ARCHIVE_OK)
            return tl::unexpected(DiagnosticError::tar(archive_text(a.get())));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return tl::unexpected(io_error(errno));
    if (::fchmod(fd.get(), 0600) != 0) return tl::unexpected(io_error(errno));
    if (::rename(partial.c_str(), final_path.c_str()) != 0) return tl::unexpected(io_error(errno));

    struct stat fin {};
    if (::stat(final_path.c_str(), &fin) != 0) return tl::unexpected(io_error(errno));
    auto digest = sha256_file(final_path);
    if (!digest) return tl::unexpected(digest.error());
    types::BundleResult r;
    r.path = final_path.string();
    r.sha256 = std::move(*digest);
    r.bundle_id = spec.bundle_id;
    r.size_bytes = static_cast<std::uint64_t>(fin.st_size);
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
