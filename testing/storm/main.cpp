// veltrane-storm: the file activity of an encrypting attack on a directory tree, for the
// watchers' end-to-end tests and benchmarks.
//
//   veltrane-storm ROOT [--ext doc,xlsx,...] [--files N] [--dirs D] [--size BYTES]
//                       [--rate PER_S] [--seed S] [--no-encrypt] [--encrypt-only]
//                       [--keep-names] [--trace]
//
// Phase "write": N files per extension, spread over D subdirectories of ROOT (created as
// needed), each a plain-text file of BYTES bytes. Phase "encrypt": each of those files is
// overwritten in place with random bytes of the same size, then renamed to NAME.locked
// (with --keep-names left under its name).
// Every close (and rename) is timed. With --rate the files are paced at that many a second
// (a rename half a slot after its close; else as fast as possible).
//
// Standard output: with --trace one line per file and phase,
//   "<phase> <path> <close_end_ns> <close_us> <rename_us>"
// (close_end_ns: CLOCK_MONOTONIC when the close returned; rename_us is "-" in the write
// phase); then one summary line per phase,
//   "<phase> files=N close_us_median=X close_us_max=X rename_us_median=X rename_us_max=X".
// Exit status 0, or 1 with a message on standard error.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Options {
    std::string root;
    std::vector<std::string> extensions{"doc", "xlsx", "pdf", "jpg", "txt"};
    std::size_t files = 4;
    std::size_t dirs = 2;
    std::size_t size = 4096;
    double rate = 0;
    unsigned seed = 1;
    bool write = true;
    bool encrypt = true;
    bool rename = true;
    bool trace = false;
};

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "veltrane-storm: %s\n", what.c_str());
    std::exit(1);
}

std::vector<std::string> split_commas(const std::string& s) {
    std::vector<std::string> out;
    std::stringstream in(s);
    std::string item;
    while (std::getline(in, item, ','))
        if (!item.empty()) out.push_back(item);
    return out;
}

std::size_t to_size(const std::string& s) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(s.c_str(), &end, 10);
    if (s.empty() || errno != 0 || *end != '\0') fail("not a number: " + s);
    return static_cast<std::size_t>(v);
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) fail(a + " needs a value");
            return argv[++i];
        };
        if (a == "--ext")
            o.extensions = split_commas(value());
        else if (a == "--files")
            o.files = to_size(value());
        else if (a == "--dirs")
            o.dirs = std::max<std::size_t>(1, to_size(value()));
        else if (a == "--size")
            o.size = to_size(value());
        else if (a == "--rate")
            o.rate = std::strtod(value().c_str(), nullptr);
        else if (a == "--seed")
            o.seed = static_cast<unsigned>(to_size(value()));
        else if (a == "--no-encrypt")
            o.encrypt = false;
        else if (a == "--encrypt-only")
            o.write = false;
        else if (a == "--keep-names")
            o.rename = false;
        else if (a == "--trace")
            o.trace = true;
        else if (!a.empty() && a[0] != '-' && o.root.empty())
            o.root = a;
        else
            fail("unknown argument: " + a);
    }
    if (o.root.empty()) fail("usage: veltrane-storm ROOT [options]");
    if (o.extensions.empty()) fail("--ext names no extension");
    return o;
}

std::int64_t monotonic_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void write_all(int fd, const std::string& bytes, const std::string& path) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("write " + path + ": " + std::strerror(errno));
        done += static_cast<std::size_t>(n);
    }
}

// Writes `bytes` to `path` (created or truncated); the close's duration in microseconds
// and the monotonic time it returned.
std::pair<double, std::int64_t> write_file(const std::string& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) fail("open " + path + ": " + std::strerror(errno));
    write_all(fd, bytes, path);
    const std::int64_t t0 = monotonic_ns();
    if (::close(fd) != 0) fail("close " + path + ": " + std::strerror(errno));
    const std::int64_t t1 = monotonic_ns();
    return {static_cast<double>(t1 - t0) / 1000.0, t1};
}

std::string plain_text(std::size_t size, std::size_t n) {
    const std::string line = "Quarterly figures, item " + std::to_string(n) + ", unchanged.\n";
    std::string s;
    s.reserve(size);
    while (s.size() < size) s.append(line, 0, std::min(line.size(), size - s.size()));
    return s;
}

std::string random_bytes(std::size_t size, std::mt19937_64& gen) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; i += 8) {
        const std::uint64_t v = gen();
        std::memcpy(s.data() + i, &v, std::min<std::size_t>(8, size - i));
    }
    return s;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double max_of(const std::vector<double>& v) {
    return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

// Sleeps until the `i`-th operation's slot when paced.
class Pacer {
  public:
    explicit Pacer(double rate) : rate_(rate), start_(std::chrono::steady_clock::now()) {}
    void wait(double slot) const {
        if (rate_ <= 0) return;
        const auto at = start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                     std::chrono::duration<double>(slot / rate_));
        std::this_thread::sleep_until(at);
    }

  private:
    double rate_;
    std::chrono::steady_clock::time_point start_;
};

void summary(const char* phase, std::size_t files, const std::vector<double>& closes,
             const std::vector<double>& renames) {
    std::printf(
        "%s files=%zu close_us_median=%.1f close_us_max=%.1f rename_us_median=%.1f "
        "rename_us_max=%.1f\n",
        phase, files, median(closes), max_of(closes), median(renames), max_of(renames));
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    std::vector<std::string> paths;
    for (std::size_t d = 0; d < o.dirs; ++d) {
        const std::string dir = o.root + "/dir" + std::to_string(d);
        if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
            fail("mkdir " + dir + ": " + std::strerror(errno));
    }
    for (std::size_t i = 0; i < o.files; ++i)
        for (const auto& ext : o.extensions)
            paths.push_back(o.root + "/dir" + std::to_string(paths.size() % o.dirs) + "/file" +
                            std::to_string(i) + "." + ext);

    if (o.write) {
        std::vector<double> closes;
        const Pacer pacer(o.rate);
        for (std::size_t i = 0; i < paths.size(); ++i) {
            pacer.wait(static_cast<double>(i));
            const auto [close_us, at] = write_file(paths[i], plain_text(o.size, i));
            closes.push_back(close_us);
            if (o.trace)
                std::printf("write %s %lld %.1f -\n", paths[i].c_str(), static_cast<long long>(at),
                            close_us);
        }
        summary("write", paths.size(), closes, {});
    }
    if (o.encrypt) {
        std::mt19937_64 gen(o.seed);
        std::vector<double> closes;
        std::vector<double> renames;
        const Pacer pacer(o.rate);
        for (std::size_t i = 0; i < paths.size(); ++i) {
            pacer.wait(static_cast<double>(i));
            const auto [close_us, at] = write_file(paths[i], random_bytes(o.size, gen));
            closes.push_back(close_us);
            if (!o.rename) {
                if (o.trace)
                    std::printf("encrypt %s %lld %.1f -\n", paths[i].c_str(),
                                static_cast<long long>(at), close_us);
                continue;
            }
            const std::string locked = paths[i] + ".locked";
            pacer.wait(static_cast<double>(i) + 0.5);
            const std::int64_t t0 = monotonic_ns();
            if (::rename(paths[i].c_str(), locked.c_str()) != 0)
                fail("rename " + paths[i] + ": " + std::strerror(errno));
            const double rename_us = static_cast<double>(monotonic_ns() - t0) / 1000.0;
            renames.push_back(rename_us);
            if (o.trace)
                std::printf("encrypt %s %lld %.1f %.1f\n", paths[i].c_str(),
                            static_cast<long long>(at), close_us, rename_us);
        }
        summary("encrypt", paths.size(), closes, renames);
    }
    return 0;
}
