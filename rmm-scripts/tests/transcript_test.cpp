// Transcript writer and read-back: lossy lines, the size cap's edge, stream texts.
#include <rmm_scripts/executor.hpp>
#include <rmm_scripts/transcript.hpp>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <rmm_agent_api/time_source.hpp>
#include <rmm_base/rt.hpp>

namespace {

namespace fs = std::filesystem;
namespace tr = rmm_scripts::transcript;
using tr::Stream;

class TranscriptTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("transcript-test-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        auto r = rmm_base::rt::Runtime::create({2, 2});
        ASSERT_TRUE(r);
        rt_ = std::move(*r);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string file_text(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::string read_back(const fs::path& p, const char* stream) {
        auto r =
            rt_->block_on(rmm_scripts::executor::read_transcript_by_stream(p.string(), stream));
        EXPECT_TRUE(r);
        return r ? *r : std::string("<error>");
    }
    void close(tr::Transcript& t) {
        auto r = rt_->block_on(t.close());
        EXPECT_TRUE(r);
    }
    fs::path dir_;
    std::unique_ptr<rmm_base::rt::Runtime> rt_;
};

TEST_F(TranscriptTest, LinesModesAndReadBack) {
    const fs::path path = dir_ / "scripts" / "e1.jsonl";
    // Lines are stamped with the clock the transcript was given.
    rmm_agent_api::ManualClock clock(rmm_agent_api::TimeSource::TimePoint{
        std::chrono::seconds(1'797'120'938) + std::chrono::microseconds(123'456)});
    auto t = tr::Transcript::create(path, &clock);
    ASSERT_TRUE(t) << t.error().to_string();
    ASSERT_TRUE(t->append(Stream::Stdout,
                          "A\xFF"
                          "B\n"));
    ASSERT_TRUE(t->append(Stream::Stderr, "err \"q\"\n"));
    ASSERT_TRUE(t->append(Stream::Stdout, "second\n"));
    close(*t);
    struct stat st {};
    ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const std::string text = file_text(path);
    std::istringstream lines(text);
    std::string first;
    std::getline(lines, first);
    EXPECT_EQ(first,
              "{\"ts\":\"2026-12-13T00:15:38.123Z\",\"stream\":\"stdout\",\"data\":\"A\xEF\xBF\xBD"
              "B\\n\"}");

    EXPECT_EQ(read_back(path, "stdout"),
              "A\xEF\xBF\xBD"
              "B\nsecond\n");
    EXPECT_EQ(read_back(path, "stderr"), "err \"q\"\n");

    // Lines that are not records, CR LF endings, non-string data: skipped or read alike.
    std::ofstream(path, std::ios::app) << "not "
                                          "json\n{\"stream\":\"stdout\",\"data\":5}\n{\"stream\":"
                                          "\"stdout\",\"data\":\"crlf\"}\r\n";
    EXPECT_EQ(read_back(path, "stdout"),
              "A\xEF\xBF\xBD"
              "B\nsecond\ncrlf");
    // A missing file reads as empty; the same id again truncates.
    EXPECT_EQ(read_back(dir_ / "none.jsonl", "stdout"), "");
    auto again = tr::Transcript::create(path);
    ASSERT_TRUE(again);
    close(*again);
    EXPECT_EQ(file_text(path), "");
    EXPECT_EQ(read_back(path, "stderr"), "");
}

TEST_F(TranscriptTest, SizeCapEdge) {
    // One line's size for a given payload length.
    const auto line_len = [](std::size_t n) {
        return tr::Line{"2026-12-13T00:15:38.123Z", "stdout", std::string(n, 'x')}
            .serialise()
            .size();
    };
    const std::size_t overhead = line_len(0);
    for (const std::size_t extra : {0u, 1u}) {
        SCOPED_TRACE(extra);
        const fs::path path = dir_ / ("cap" + std::to_string(extra) + ".jsonl");
        auto t = tr::Transcript::create(path);
        ASSERT_TRUE(t);
        // Fill to exactly 100 bytes below the cap (a line cannot be shorter than ~62 bytes).
        const std::uint64_t target = tr::kSizeCap - 100;
        const std::size_t mib = 1 << 20;
        while (target - t->bytes_written() > 2 * mib)
            ASSERT_TRUE(t->append(Stream::Stdout, std::string(mib - overhead, 'x')));
        const auto last = static_cast<std::size_t>(target - t->bytes_written()) - overhead;
        ASSERT_TRUE(t->append(Stream::Stdout, std::string(last, 'x')));
        ASSERT_EQ(t->bytes_written(), target);
        ASSERT_TRUE(t->append(Stream::Stdout, std::string(100 - overhead + extra, 'y')));
        if (extra == 0) {
            EXPECT_EQ(t->bytes_written(), tr::kSizeCap);
            EXPECT_FALSE(t->truncated());
        } else {
            EXPECT_TRUE(t->truncated());
            const auto size_after_notice = t->bytes_written();
            ASSERT_TRUE(t->append(Stream::Stderr, "more\n"));
            EXPECT_EQ(t->bytes_written(), size_after_notice);
            close(*t);
            EXPECT_EQ(fs::file_size(path), size_after_notice);
            const std::string text = file_text(path);
            EXPECT_NE(
                text.find("\"stream\":\"warn\",\"data\":\"transcript truncated: size cap 10485760 "
                          "bytes exceeded\"}\n"),
                std::string::npos);
            EXPECT_EQ(read_back(path, "stderr"), "");
            continue;
        }
        close(*t);
    }
}

TEST_F(TranscriptTest, CreateFailures) {
    fs::create_directories(dir_);
    std::ofstream(dir_ / "file") << "x";
    auto bad_dir = tr::Transcript::create(dir_ / "file" / "sub" / "e.jsonl");
    ASSERT_FALSE(bad_dir);
    EXPECT_EQ(bad_dir.error().to_string().rfind(
                  "script error: transcript: mkdir " + (dir_ / "file" / "sub").string() + ": ", 0),
              0u)
        << bad_dir.error().to_string();
    fs::create_directories(dir_ / "x.jsonl");
    auto bad_file = tr::Transcript::create(dir_ / "x.jsonl");
    ASSERT_FALSE(bad_file);
    EXPECT_EQ(bad_file.error().to_string().rfind(
                  "script error: transcript: open " + (dir_ / "x.jsonl").string() + ": ", 0),
              0u);
    // A link planted at the transcript's path is not followed: the file it names is untouched.
    std::ofstream(dir_ / "victim") << "keep";
    fs::create_symlink(dir_ / "victim", dir_ / "linked.jsonl");
    auto linked = tr::Transcript::create(dir_ / "linked.jsonl");
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().to_string(), "script error: transcript: open " +
                                              (dir_ / "linked.jsonl").string() +
                                              ": Too many levels of symbolic links (os error 40)");
    std::ifstream in(dir_ / "victim");
    std::string kept;
    std::getline(in, kept);
    EXPECT_EQ(kept, "keep");
}

}  // namespace
