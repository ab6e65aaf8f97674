#include <rmm_base/fs.hpp>
#include <rmm_base/io_error.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

namespace fs = rmm_base::fs;
namespace stdfs = std::filesystem;

namespace {

class FsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/rmm_fs_test.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { stdfs::remove_all(dir_); }

    static std::string slurp(const stdfs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static mode_t mode_of(const stdfs::path& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return st.st_mode & 07777;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : stdfs::directory_iterator(dir_))
            out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    stdfs::path dir_;
};

TEST_F(FsTest, AtomicWriteReplacesWithExactModeDespiteUmask) {
    const auto target = dir_ / "state.json";
    const mode_t old_umask = ::umask(0077);
    struct Case {
        fs::TempName naming;
        mode_t mode;
        bool fsync;
    };
    const Case cases[] = {{fs::TempName::Random, 0600, false},
                          {fs::TempName::AppendTmp, 0644, true},
                          {fs::TempName::ReplaceExtension, 0640, true}};
    int n = 0;
    for (const auto& c : cases) {
        const std::string data = "content " + std::to_string(++n);
        auto r = fs::write_atomic(
            target, data,
            {.mode = c.mode, .fsync_file = c.fsync, .fsync_dir = c.fsync, .temp_name = c.naming});
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_EQ(slurp(target), data);
        EXPECT_EQ(mode_of(target), c.mode);
        EXPECT_EQ(names(), std::vector<std::string>{"state.json"});  // no temporary left behind
    }
    ::umask(old_umask);
}

TEST_F(FsTest, TempNames) {
    EXPECT_EQ(fs::temp_path_for(dir_ / "install-pending", fs::TempName::AppendTmp),
              dir_ / "install-pending.tmp");
    EXPECT_EQ(fs::temp_path_for(dir_ / "rollback-history.json", fs::TempName::ReplaceExtension),
              dir_ / "rollback-history.tmp");
    const auto a = fs::temp_path_for(dir_ / "x", fs::TempName::Random);
    const auto b = fs::temp_path_for(dir_ / "x", fs::TempName::Random);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.parent_path(), dir_);
}

TEST_F(FsTest, StaleFixedTempFileAndSymlinkAreNotFollowed) {
    const auto target = dir_ / "marker";
    const auto victim = dir_ / "victim";
    { std::ofstream(victim) << "keep"; }
    // A symlink sits where the fixed temporary name goes: it is removed, never written through.
    stdfs::create_symlink(victim, dir_ / "marker.tmp");
    auto r = fs::write_atomic(target, "new", {.temp_name = fs::TempName::AppendTmp});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(slurp(target), "new");
    EXPECT_EQ(slurp(victim), "keep");
    EXPECT_FALSE(stdfs::is_symlink(target));
}

TEST_F(FsTest, FailedWriteLeavesTargetAndNoTemporary) {
    const auto target = dir_ / "sub";
    stdfs::create_directory(target);  // renaming a file over a directory fails
    auto r = fs::write_atomic(target, "x");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().step, "rename");
    EXPECT_EQ(r.error().code, EISDIR);
    EXPECT_EQ(names(), std::vector<std::string>{"sub"});
    auto missing = fs::write_atomic(dir_ / "no" / "such", "x");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code, ENOENT);
    EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
}

TEST_F(FsTest, ReadFileWithCap) {
    const auto p = dir_ / "f";
    { std::ofstream(p) << std::string(100, 'a'); }
    EXPECT_EQ(fs::read_file(p, 100).value(), std::string(100, 'a'));
    auto over = fs::read_file(p, 99);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().code, EFBIG);
    EXPECT_EQ(fs::read_file(dir_ / "none", 10).error().code, ENOENT);
    EXPECT_EQ(fs::read_file(dir_, 10).error().code, EISDIR);
}

TEST(IoError, Text) {
    EXPECT_EQ(rmm_base::io_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(rmm_base::io_error_text(EACCES), "Permission denied (os error 13)");
    EXPECT_NE(rmm_base::io_error_text(99999).find("(os error 99999)"), std::string::npos);
}

}  // namespace
