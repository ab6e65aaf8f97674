#include "rmm_diagnostic/tar_gz.hpp"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include <rmm_base/io_error.hpp>

namespace rmm_diagnostic::tar_gz {

namespace {

constexpr std::size_t kBlock = 512;
constexpr std::size_t kNameField = 100;
constexpr std::size_t kOutBuffer = 64 * 1024;
// deflate takes its input length as a 32-bit count: larger members go in slices.
constexpr std::size_t kInSlice = 1 << 20;

using Header = std::array<char, kBlock>;

// An octal number of width-1 digits and a NUL; a value that does not fit (or a negative
// one) is stored in the GNU base-256 form, big-endian with the top bit of the first byte
// set (a negative value: two's complement, all-ones fill).
void put_number(char* field, std::size_t width, std::int64_t value) {
    const std::size_t digits = width - 1;
    if (value >= 0 &&
        (digits >= 21 || static_cast<std::uint64_t>(value) < (1ull << (3 * digits)))) {
        auto v = static_cast<std::uint64_t>(value);
        for (std::size_t i = digits; i-- > 0;) {
            field[i] = static_cast<char>('0' + (v & 7));
            v >>= 3;
        }
        field[digits] = '\0';
        return;
    }
    auto v = static_cast<std::uint64_t>(value);
    for (std::size_t i = width; i-- > 0;) {
        field[i] = static_cast<char>(v & 0xff);
        v = value < 0 ? (v >> 8) | (0xffull << 56) : v >> 8;
    }
    field[0] = static_cast<char>(value < 0 ? 0xff : 0x80);
}

void put_text(char* field, std::size_t width, std::string_view text) {
    std::memcpy(field, text.data(), std::min(width, text.size()));
}

// A regular file's header: name, mode, size, modification time, the GNU magic and the
// checksum; owner and group ids and names, link name and type byte stay zero bytes.
Header make_header(std::string_view name, std::uint32_t mode, std::uint64_t size,
                   std::int64_t mtime) {
    Header h{};
    put_text(&h[0], kNameField, name);
    put_number(&h[100], 8, mode & 07777);
    put_number(&h[124], 12, static_cast<std::int64_t>(size));
    put_number(&h[136], 12, mtime);
    put_text(&h[257], 8, std::string_view("ustar  \0", 8));
    // The checksum: the byte sum of the header with its own field taken as spaces, six
    // octal digits, a NUL and a space.
    std::memset(&h[148], ' ', 8);
    unsigned sum = 0;
    for (char c : h) sum += static_cast<unsigned char>(c);
    put_number(&h[148], 7, sum);
    h[155] = ' ';
    return h;
}

std::string zlib_text(const z_stream& zs, int rc) {
    if (zs.msg != nullptr) return zs.msg;
    return "compression failed (zlib error " + std::to_string(rc) + ")";
}

}  // namespace

struct TarGzWriter::Impl {
    int fd;
    z_stream zs{};
    bool opened = false;
    bool failed = false;
    std::vector<unsigned char> out = std::vector<unsigned char>(kOutBuffer);

    explicit Impl(int f) : fd(f) {}
    ~Impl() {
        if (opened) deflateEnd(&zs);
    }

    tl::expected<void, std::string> fail(std::string text) {
        failed = true;
        return tl::unexpected(std::move(text));
    }

    tl::expected<void, std::string> write_all(const unsigned char* p, std::size_t n) {
        while (n > 0) {
            const ssize_t w = ::write(fd, p, n);
            if (w < 0) {
                if (errno == EINTR) continue;
                return fail(rmm_base::io_error_text(errno));
            }
            p += w;
            n -= static_cast<std::size_t>(w);
        }
        return {};
    }

    // Runs deflate over `data` (all of it consumed) with `flush`, writing what comes out.
    tl::expected<void, std::string> deflate_some(std::string_view data, int flush) {
        if (failed || !opened) return fail(rmm_base::io_error_text(EBADF));
        do {
            const std::size_t slice = std::min(data.size(), kInSlice);
            // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast): zlib never writes its input
            zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
            zs.avail_in = static_cast<uInt>(slice);
            const int slice_flush = slice == data.size() ? flush : Z_NO_FLUSH;
            for (;;) {
                zs.next_out = out.data();
                zs.avail_out = static_cast<uInt>(out.size());
                const int rc = deflate(&zs, slice_flush);
                if (rc == Z_STREAM_ERROR) return fail(zlib_text(zs, rc));
                const std::size_t produced = out.size() - zs.avail_out;
                if (produced > 0) {
                    if (auto w = write_all(out.data(), produced); !w) return w;
                }
                if (slice_flush == Z_FINISH ? rc == Z_STREAM_END
                                            : zs.avail_in == 0 && zs.avail_out != 0)
                    break;
            }
            data.remove_prefix(slice);
        } while (!data.empty());
        return {};
    }

    tl::expected<void, std::string> put(std::string_view bytes) {
        return deflate_some(bytes, Z_NO_FLUSH);
    }

    tl::expected<void, std::string> pad(std::uint64_t size) {
        static constexpr std::array<char, kBlock> kZeros{};
        const std::size_t rest = static_cast<std::size_t>(size % kBlock);
        if (rest == 0) return {};
        return put(std::string_view(kZeros.data(), kBlock - rest));
    }

    tl::expected<void, std::string> member(std::string_view name, std::uint32_t mode,
                                           std::string_view data, std::int64_t mtime) {
        // A name is text up to its first NUL, as every reader takes it; the header's field
        // holds at most 100 bytes.
        name = name.substr(0, name.find('\0'));
        if (name.size() > kNameField) return fail(rmm_base::io_error_text(ENAMETOOLONG));
        const Header h = make_header(name, mode, data.size(), mtime);
        if (auto r = put(std::string_view(h.data(), h.size())); !r) return r;
        if (auto r = put(data); !r) return r;
        return pad(data.size());
    }
};

TarGzWriter::TarGzWriter(int fd) : impl_(std::make_unique<Impl>(fd)) {}
TarGzWriter::~TarGzWriter() = default;

tl::expected<void, std::string> TarGzWriter::open(int level) {
    auto& i = *impl_;
    if (i.opened || i.failed) return i.fail(rmm_base::io_error_text(EBADF));
    // windowBits 15 + 16: a gzip wrapper with zlib's plain header (no name, no comment,
    // modification time 0, the operating system byte of this system).
    const int rc = deflateInit2(&i.zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) return i.fail(zlib_text(i.zs, rc));
    i.opened = true;
    return {};
}

tl::expected<void, std::string> TarGzWriter::add_file(std::string_view name, std::string_view data,
                                                      std::uint32_t mode, std::int64_t mtime) {
    return impl_->member(name, mode, data, mtime);
}

tl::expected<void, std::string> TarGzWriter::finish() {
    static constexpr std::array<char, 2 * kBlock> kEnd{};
    return impl_->deflate_some(std::string_view(kEnd.data(), kEnd.size()), Z_FINISH);
}

}  // namespace rmm_diagnostic::tar_gz
