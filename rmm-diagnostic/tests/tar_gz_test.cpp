// The bundle's tar/gzip writer read back by the real gzip and tar: names up to the header's
// 100 bytes, an empty file, a member larger than the writer's buffers; the header's zero
// owner, group and type bytes; the gzip header; a long name and a failing write reported.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "rmm_diagnostic/tar_gz.hpp"

namespace fs = std::filesystem;
using rmm_diagnostic::tar_gz::TarGzWriter;

namespace {

struct Shell {
    std::string out;
    int status = -1;
};

Shell sh(const std::string& cmd) {
    Shell r;
    FILE* f = ::popen(cmd.c_str(), "r");
    if (f == nullptr) return r;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) r.out.append(buf, n);
    r.status = ::pclose(f);
    return r;
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct TempDir {
    fs::path path;
    TempDir() {
        char tmpl[] = "/tmp/targz-test-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// Bytes that do not compress, so that the compressed stream outgrows every buffer as well.
std::string noise(std::size_t n) {
    std::string s(n, '\0');
    std::uint32_t x = 12345;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

struct Member {
    std::string name;
    std::uint32_t mode;
    std::string data;
};

constexpr std::int64_t kMtime = 1773562502;  // 2026-03-15 08:15:02 UTC

TEST(TarGzWriter, RealTarReadsNamesModesAndContentBack) {
    TempDir tmp;
    const std::vector<Member> members = {
        {"config/config.yaml", 0600, "agent:\n  id: a1\n"},
        {"empty.txt", 0600, ""},
        {std::string(99, 'a'), 0600, "99"},
        {std::string(100, 'b'), 0644, "100: fills the name field without a NUL"},
        {"caf\xc3\xa9/r\xc3\xa9sum\xc3\xa9.txt", 0600, "utf-8 name"},
        {"blob.bin", 0600, noise(3 * 1024 * 1024 + 17)},
        {"block.bin", 0600, std::string(512, 'x')},
    };
    const fs::path file = tmp.path / "b.tar.gz";
    {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        TarGzWriter w(fd);
        ASSERT_TRUE(w.open(6));
        for (const auto& m : members) {
            auto r = w.add_file(m.name, m.data, m.mode, kMtime);
            ASSERT_TRUE(r) << m.name << ": " << r.error();
        }
        auto done = w.finish();
        ASSERT_TRUE(done) << done.error();
        ::close(fd);
    }

    // gzip: a valid stream whose header has no name or comment and modification time 0.
    EXPECT_EQ(sh("gzip -t '" + file.string() + "' 2>&1").status, 0);
    const std::string gz = slurp(file);
    ASSERT_GT(gz.size(), 10u);
    EXPECT_EQ(gz.substr(0, 3), std::string("\x1f\x8b\x08", 3));
    EXPECT_EQ(gz.substr(3, 5), std::string(5, '\0')) << "flags and modification time";

    // The first header as written: owner and group ids, link name, owner and group names
    // and the type byte are all zero bytes; the magic is the GNU one.
    const Shell raw = sh("gzip -dc '" + file.string() + "' | head -c 512");
    ASSERT_EQ(raw.out.size(), 512u);
    EXPECT_EQ(raw.out.substr(0, 19), std::string("config/config.yaml\0", 19));
    EXPECT_EQ(raw.out.substr(100, 8), std::string("0000600\0", 8));
    EXPECT_EQ(raw.out.substr(108, 16), std::string(16, '\0')) << "owner and group ids";
    EXPECT_EQ(raw.out[156], '\0') << "type byte";
    EXPECT_EQ(raw.out.substr(157, 100), std::string(100, '\0')) << "link name";
    EXPECT_EQ(raw.out.substr(257, 8), std::string("ustar  \0", 8));
    EXPECT_EQ(raw.out.substr(265, 64), std::string(64, '\0')) << "owner and group names";

    // The listing: regular files, mode, owner 0/0, size, time and name, in the order written.
    // tar prints names as the locale allows (octal escapes for UTF-8 under C): a UTF-8 one is
    // set.
    const Shell listing =
        sh("LC_ALL=C.UTF-8 TZ=UTC tar --numeric-owner -tzvf '" + file.string() + "'");
    ASSERT_EQ(listing.status, 0) << listing.out;
    std::istringstream lines(listing.out);
    std::string line;
    std::size_t i = 0;
    while (std::getline(lines, line)) {
        ASSERT_LT(i, members.size()) << line;
        const Member& m = members[i++];
        std::istringstream f(line);
        std::string perms, owner, size, date, time, name;
        f >> perms >> owner >> size >> date >> time;
        std::getline(f >> std::ws, name);
        EXPECT_EQ(perms, m.mode == 0600 ? "-rw-------" : "-rw-r--r--") << line;
        EXPECT_EQ(owner, "0/0") << line;
        EXPECT_EQ(size, std::to_string(m.data.size())) << line;
        EXPECT_EQ(date + " " + time, "2026-03-15 08:15") << line;
        EXPECT_EQ(name, m.name) << line;
    }
    EXPECT_EQ(i, members.size());

    // Extracted: every file's bytes.
    const fs::path out = tmp.path / "x";
    fs::create_directories(out);
    const Shell extract = sh("tar -xzf '" + file.string() + "' -C '" + out.string() + "' 2>&1");
    ASSERT_EQ(extract.status, 0) << extract.out;
    for (const auto& m : members) {
        EXPECT_TRUE(fs::is_regular_file(out / m.name)) << m.name;
        EXPECT_TRUE(slurp(out / m.name) == m.data) << m.name;
    }
}

TEST(TarGzWriter, NameLongerThanTheHeaderFieldFails) {
    const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    TarGzWriter w(fd);
    ASSERT_TRUE(w.open(6));
    auto r = w.add_file(std::string(101, 'c'), "101", 0600, kMtime);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("File name too long"), std::string::npos) << r.error();
    ::close(fd);
}

TEST(TarGzWriter, EmptyArchiveIsTwoZeroBlocks) {
    TempDir tmp;
    const fs::path file = tmp.path / "e.tar.gz";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    {
        TarGzWriter w(fd);
        ASSERT_TRUE(w.open(6));
        ASSERT_TRUE(w.finish());
    }
    ::close(fd);
    const Shell raw = sh("gzip -dc '" + file.string() + "'");
    EXPECT_EQ(raw.status, 0);
    EXPECT_EQ(raw.out, std::string(1024, '\0'));
    EXPECT_EQ(sh("tar -tzf '" + file.string() + "'").status, 0);
}

TEST(TarGzWriter, FailedWriteIsReportedNotSwallowed) {
    const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    TarGzWriter w(fd);
    ASSERT_TRUE(w.open(6));
    // Incompressible data fills the writer's buffer, which then meets the full device.
    auto r = w.add_file("blob", noise(1024 * 1024), 0600, kMtime);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("No space left on device"), std::string::npos) << r.error();
    // Nothing is accepted after a failure.
    EXPECT_FALSE(w.add_file("more", "x", 0600, kMtime));
    EXPECT_FALSE(w.finish());
    ::close(fd);
}

}  // namespace
