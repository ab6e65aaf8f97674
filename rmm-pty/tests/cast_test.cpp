// Recording lines (exact bytes), the recorder's files and its size cap.
#include <rmm_pty/cast.hpp>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <rmm_base/log.hpp>
#include <rmm_base/rt.hpp>

namespace {

namespace fs = std::filesystem;
namespace rt = rmm_base::rt;
using rmm_pty::cast::CastRecorder;
using rmm_pty::types::CastEvent;
using rmm_pty::types::CastHeader;
using rmm_pty::types::CastKind;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(CastLines, HeaderHasTheFixedKeyOrderAndNoTitle) {
    CastHeader h = CastHeader::make(120, 40).with_env("xterm-256color");
    h.timestamp = 1767225600;
    EXPECT_EQ(h.encode(), R"({"version":2,"width":120,"height":40,"timestamp":1767225600,)"
                          R"("env":{"SHELL":"/bin/bash","TERM":"xterm-256color"}})");
    CastHeader bare = CastHeader::make(80, 24);
    bare.timestamp = 5;
    EXPECT_EQ(bare.encode(), R"({"version":2,"width":80,"height":24,"timestamp":5})");
    // The header's time is the system clock's second between a read before and one after.
    const auto unix_now = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    const auto before = unix_now();
    const auto stamped = CastHeader::make(1, 1).timestamp;
    const auto after = unix_now();
    EXPECT_GE(stamped, before);
    EXPECT_LE(stamped, after);
}

TEST(CastLines, EventsAreCompactArraysWithStandardEscapes) {
    struct Case {
        CastEvent event;
        std::string line;
    };
    const std::vector<Case> cases = {
        {CastEvent::from_bytes(CastKind::Output, "\x1b[1mhi\r\n", 0.25),
         R"([0.25,"o","\u001b[1mhi\r\n"])"},
        {CastEvent::from_bytes(CastKind::Output,
                               "a\xff"
                               "b",
                               3.0),
         "[3.0,\"o\",\"a\xef\xbf\xbd"
         "b\"]"},
        {CastEvent::from_bytes(CastKind::Input, "q\"\\\t\b\f\x01", 1.5),
         R"([1.5,"i","q\"\\\t\b\f\u0001"])"},
        {CastEvent::from_bytes(CastKind::Output, "\xc3\xa9", 0.1), "[0.1,\"o\",\"\xc3\xa9\"]"},
        {CastEvent::resize(100, 50, 2.0), R"([2.0,"r","100x50"])"},
        {CastEvent::resize(100, 50, NAN), R"([null,"r","100x50"])"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.event.encode(), c.line);
}

class Recorder : public ::testing::Test {
  protected:
    void SetUp() override {
        runtime_ = std::move(*rt::Runtime::create({2, 2}));
        dir_ = fs::temp_directory_path() / ("cast-test-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    tl::expected<CastRecorder, rmm_common::error::RmmError> create(
        const fs::path& path, std::uint64_t cap = rmm_pty::cast::kMaxRecordingBytes) {
        CastHeader h = CastHeader::make(80, 24).with_env("xterm-256color");
        h.timestamp = 7;
        return runtime_->block_on(CastRecorder::create(path, h, cap));
    }
    std::unique_ptr<rt::Runtime> runtime_;
    fs::path dir_;
};

TEST_F(Recorder, CreatesPrivateFilesTruncatesAndSyncsOnDrop) {
    const fs::path path = dir_ / "terminals" / "s.cast";
    fs::create_directories(path.parent_path());
    ::chmod(path.parent_path().c_str(), 0755);
    std::ofstream(path) << "old content that must go\n";
    rmm_base::log::ScopedCapture capture;
    {
        auto rec = create(path);
        ASSERT_TRUE(rec) << rec.error().to_string();
        ASSERT_TRUE(rec->append(CastEvent::from_bytes(CastKind::Output, "x", 0.5)));
        EXPECT_EQ(rec->bytes_written(), slurp(path).size());
    }
    EXPECT_EQ(slurp(path),
              "{\"version\":2,\"width\":80,\"height\":24,\"timestamp\":7,\"env\":"
              "{\"SHELL\":\"/bin/bash\",\"TERM\":\"xterm-256color\"}}\n"
              "[0.5,\"o\",\"x\"]\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(dir_.c_str(), &st), 0);  // ancestors keep default permissions
    ASSERT_EQ(::stat((dir_ / "terminals" / "s.cast").c_str(), &st), 0);
    const auto drops = capture.with_event("cast.drop_without_close");
    ASSERT_EQ(drops.size(), 1u);
    EXPECT_EQ(drops[0].field("path"), path.string());
    EXPECT_EQ(drops[0].field("bytes"), std::to_string(slurp(path).size()));

    const fs::path fresh = dir_ / "new" / "f.cast";
    { ASSERT_TRUE(create(fresh)); }
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(Recorder, CreateFailuresNameTheStep) {
    fs::create_directories(dir_);
    std::ofstream(dir_ / "file") << "x";
    auto mkdir_fail = create(dir_ / "file" / "sub" / "a.cast");
    ASSERT_FALSE(mkdir_fail);
    EXPECT_EQ(mkdir_fail.error().to_string().rfind(
                  "pty error: cast: mkdir \"" + (dir_ / "file" / "sub").string() + "\": ", 0),
              0u)
        << mkdir_fail.error().to_string();
    fs::create_directories(dir_ / "adir.cast");
    auto open_fail = create(dir_ / "adir.cast");
    ASSERT_FALSE(open_fail);
    EXPECT_EQ(open_fail.error().to_string().rfind(
                  "pty error: cast: open \"" + (dir_ / "adir.cast").string() + "\": ", 0),
              0u)
        << open_fail.error().to_string();
}

// The recordings directory is written as root: a recording path that is a symbolic link is
// refused, so neither an existing file elsewhere is overwritten nor a new one made there.
TEST_F(Recorder, ARecordingPathThatIsALinkIsRefused) {
    fs::create_directories(dir_ / "terminals");
    const fs::path victim = dir_ / "victim";
    std::ofstream(victim) << "keep me\n";
    const fs::path absent = dir_ / "absent";
    for (const fs::path& target : {victim, absent}) {
        SCOPED_TRACE(target.string());
        const fs::path link = dir_ / "terminals" / (target.filename().string() + ".cast");
        fs::create_symlink(target, link);
        auto rec = create(link);
        ASSERT_FALSE(rec);
        EXPECT_EQ(
            rec.error().to_string().rfind("pty error: cast: open \"" + link.string() + "\": ", 0),
            0u)
            << rec.error().to_string();
    }
    EXPECT_EQ(slurp(victim), "keep me\n");
    EXPECT_FALSE(fs::exists(absent));
}

TEST_F(Recorder, TheCapWritesOneMarkerThenNothing) {
    const fs::path path = dir_ / "cap.cast";
    CastHeader h = CastHeader::make(80, 24).with_env("xterm-256color");
    h.timestamp = 7;
    const std::uint64_t header = h.encode().size() + 1;
    // 100 bytes below the cap: a 200-byte line does not fit.
    auto rec = create(path, header + 100);
    ASSERT_TRUE(rec);
    ASSERT_EQ(rec->bytes_written(), header);
    const std::string big(200 - std::string(R"([1.0,"o",""])").size() - 1, 'z');
    ASSERT_EQ(CastEvent::from_bytes(CastKind::Output, big, 1.0).encode().size() + 1, 200u);
    ASSERT_TRUE(rec->append(CastEvent::from_bytes(CastKind::Output, big, 1.0)));
    EXPECT_TRUE(rec->truncated());
    ASSERT_TRUE(rec->append(CastEvent::from_bytes(CastKind::Output, "late", 2.0)));
    ASSERT_TRUE(rec->append(CastEvent::resize(1, 1, 2.5)));
    const std::string text = slurp(path);
    const std::string marker =
        "[1.0,\"o\",\"\\r\\n*** transcript truncated: 52428800-byte cap exceeded ***\\r\\n\"]\n";
    ASSERT_EQ(text.size(), header + marker.size());
    EXPECT_EQ(text.substr(header), marker);
    EXPECT_EQ(rec->bytes_written(), text.size());
}

}  // namespace
