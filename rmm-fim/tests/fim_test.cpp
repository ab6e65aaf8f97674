// Settings, digests and the baseline file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "rmm_fim/baseline.hpp"
#include "rmm_fim/config.hpp"
#include "rmm_fim/task.hpp"
#include "rmm_fim/watcher.hpp"

namespace {

namespace fs = std::filesystem;
namespace b = rmm_fim::baseline;
namespace c = rmm_fim::config;

constexpr const char* kEmptyDigest =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

class TempDir : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("fim-test-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    void write(const fs::path& p, const std::string& s) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << s;
    }
    fs::path dir_;
};

TEST(FimConfig, ReaderTable) {
    struct Case {
        const char* text;
        bool ok;
        bool enabled;
        std::size_t paths;
        const char* error;  // a piece of the error text
    };
    const Case cases[] = {
        {"---\n", true, false, 0, ""},
        {"enabled: true\npaths: [/etc/ssh, \"/opt/*\"]\n", true, true, 2, ""},
        {"enabled: TRUE\npaths:\n", true, true, 0, ""},
        {"enabled: ~\nother: 1\n", true, false, 0, ""},
        {"enabled: false\npaths:\n  - /a\n", true, false, 1, ""},
        {"enabled: yes\n", false, false, 0, "expected a boolean"},
        {"paths: ~\n", false, false, 0, "expected a sequence"},
        {"paths: null\n", false, false, 0, "expected a sequence"},
        {"paths: /etc\n", false, false, 0, "expected a sequence"},
        {"enabled: true\nenabled: false\n", false, false, 0, "duplicate field `enabled`"},
        {"- /etc\n", false, false, 0, "expected struct FimConfig"},
        {"", false, false, 0, "no YAML document"},
        {"# nothing\n", false, false, 0, "no YAML document"},
        {"enabled: true\n---\nenabled: false\n", false, false, 0, "more than one"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.text);
        const auto got = c::parse_config(k.text);
        ASSERT_EQ(got.has_value(), k.ok) << (got ? "" : got.error());
        if (got) {
            EXPECT_EQ(got->enabled, k.enabled);
            EXPECT_EQ(got->paths.size(), k.paths);
        } else {
            EXPECT_NE(got.error().find(k.error), std::string::npos) << got.error();
        }
    }
}

TEST_F(TempDir, RootsKeepOrderAndDuplicatesAndDropWhatIsMissing) {
    write(dir_ / "app/a", "1");
    write(dir_ / "app/b", "2");
    fs::create_directories(dir_ / "ssh");
    fs::create_symlink(dir_ / "gone", dir_ / "dangling");
    c::FimConfig cfg{true,
                     {(dir_ / "ssh").string(), (dir_ / "app/*").string(), (dir_ / "ssh").string(),
                      (dir_ / "missing").string(), (dir_ / "dangling").string()}};
    const auto roots = c::roots_of(cfg);
    const std::vector<fs::path> want = {dir_ / "ssh", dir_ / "app/a", dir_ / "app/b", dir_ / "ssh"};
    EXPECT_EQ(roots, want);
    // Unreadable settings are defaults, silently; a FIFO in its place does not hang.
    ASSERT_EQ(::mkfifo((dir_ / "fifo.yaml").c_str(), 0600), 0);
    EXPECT_FALSE(c::load_config(dir_ / "fifo.yaml").enabled);
    EXPECT_FALSE(c::load_config(dir_ / "absent.yaml").enabled);
    write(dir_ / "on.yaml", "enabled: true\npaths: [/x]\n");
    EXPECT_TRUE(c::load_config(dir_ / "on.yaml").enabled);
    // A settings file beyond 1 MiB, or a link to an endless device, is not read at all.
    write(dir_ / "huge.yaml", "enabled: true\npaths: [/x]\n#" + std::string(1 << 20, 'x') + "\n");
    EXPECT_FALSE(c::load_config(dir_ / "huge.yaml").enabled);
    fs::create_symlink("/dev/zero", dir_ / "zero.yaml");
    EXPECT_FALSE(c::load_config(dir_ / "zero.yaml").enabled);
}

TEST_F(TempDir, DigestsOnlyOfRegularFilesWithoutFollowingLinks) {
    write(dir_ / "empty", "");
    write(dir_ / "abc", "abc");
    EXPECT_EQ(b::compute_sha256(dir_ / "empty").value(), kEmptyDigest);
    EXPECT_EQ(b::compute_sha256(dir_ / "abc").value(),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    fs::create_symlink(dir_ / "abc", dir_ / "link");
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    EXPECT_FALSE(b::compute_sha256(dir_ / "link").has_value());
    EXPECT_FALSE(b::compute_sha256(dir_ / "fifo").has_value());  // no writer: must not hang
    EXPECT_FALSE(b::compute_sha256(dir_).has_value());
    EXPECT_FALSE(b::compute_sha256(dir_ / "absent").has_value());
    // The size comes with the digest from the same open file, never from a second lookup of a
    // path that may have been renamed meanwhile.
    const auto content = b::digest_content(dir_ / "abc");
    ASSERT_TRUE(content);
    EXPECT_EQ(content->sha256, b::compute_sha256(dir_ / "abc").value());
    EXPECT_EQ(content->size, 3u);
    EXPECT_EQ(b::digest_content(dir_ / "empty").value().size, 0u);
    EXPECT_FALSE(b::digest_content(dir_ / "link").has_value());
}

TEST_F(TempDir, BaselineFileRoundTripModeAndPlantedTemporary) {
    const fs::path file = dir_ / "state/fim-baseline.json";
    b::BaselineMap map = {{"/etc/a", kEmptyDigest}, {std::string("/x/\xff"), "d"}};
    const auto bytes = b::serialize_baseline(map);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(bytes->find(' '), std::string::npos);
    EXPECT_NE(bytes->find("/x/\xef\xbf\xbd"), std::string::npos);  // U+FFFD
    // Something planted at the temporary name is replaced, never written through.
    write(dir_ / "victim", "keep");
    fs::create_directories(file.parent_path());
    fs::create_symlink(dir_ / "victim", b::temporary_of(file));
    ASSERT_TRUE(b::write_baseline_json(file, *bytes).has_value());
    EXPECT_EQ(b::temporary_of(file), dir_ / "state/fim-baseline.json.tmp");
    EXPECT_FALSE(fs::exists(b::temporary_of(file)));
    std::ifstream victim(dir_ / "victim");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(victim)), {}), "keep");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const auto back = b::load_baseline(file);
    EXPECT_EQ(back.at("/etc/a"), kEmptyDigest);
    EXPECT_EQ(b::serialize_baseline({}).value(), "{}");
    // Not an object of strings: empty.
    write(dir_ / "bad.json", R"({"/a":"x","/b":1})");
    EXPECT_TRUE(b::load_baseline(dir_ / "bad.json").empty());
    write(dir_ / "list.json", "[]");
    EXPECT_TRUE(b::load_baseline(dir_ / "list.json").empty());
    // A FIFO nobody writes at the baseline's place: empty, without waiting for a writer; a
    // link to the baseline is read through.
    ASSERT_EQ(::mkfifo((dir_ / "fifo.json").c_str(), 0600), 0);
    EXPECT_TRUE(b::load_baseline(dir_ / "fifo.json").empty());
    fs::create_symlink(file, dir_ / "link.json");
    EXPECT_EQ(b::load_baseline(dir_ / "link.json").size(), 2u);
}

TEST_F(TempDir, AcceptBaselineCountsDistinctRegularFiles) {
    write(dir_ / "etc/ssh/a", "1");
    write(dir_ / "etc/ssh/sub/b", "2");
    write(dir_ / "etc/c", "3");
    fs::create_symlink(dir_ / "etc/c", dir_ / "etc/ssh/link");
    ASSERT_EQ(::mkfifo((dir_ / "etc/ssh/fifo").c_str(), 0600), 0);
    const fs::path file = dir_ / "etc/fim-baseline.json";  // inside a root: left out
    const auto n = rmm_fim::watcher::accept_baseline_paths(
        {dir_ / "etc/ssh", dir_ / "etc", dir_ / "etc/ssh"}, file);
    ASSERT_TRUE(n.has_value()) << n.error();
    EXPECT_EQ(*n, 3u);
    const auto map = b::load_baseline(file);
    EXPECT_EQ(map.size(), 3u);
    EXPECT_FALSE(map.contains((dir_ / "etc/ssh/link").string()));
    EXPECT_FALSE(map.contains(file.string()));
    // Again with no roots: an empty object over the old one.
    ASSERT_EQ(rmm_fim::watcher::accept_baseline_paths({}, file).value(), 0u);
    std::ifstream in(file);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "{}");
}

}  // namespace

namespace {

TEST(FimEvents, WireFieldsOfEachKind) {
    using rmm_fim::sink::FimChangeKind;
    const rmm_agent_api::LinkPublisher link(nullptr, {"t1", "a1"});
    const auto deleted = rmm_fim::build_event(
        link, {FimChangeKind::Deleted, std::string("/srv/\xff.txt"), "old", std::nullopt, 0});
    EXPECT_EQ(deleted.schema_version, 1u);
    EXPECT_EQ(deleted.tenant_id, "t1");
    EXPECT_EQ(deleted.agent_id, "a1");
    EXPECT_EQ(deleted.event_id.size(), 36u);
    ASSERT_TRUE(deleted.event.has_value());
    const auto& d = std::get<rmm_protocol::FimEvent>(*deleted.event);
    EXPECT_EQ(d.change, "deleted");
    EXPECT_EQ(d.path, "/srv/\xef\xbf\xbd.txt");
    EXPECT_EQ(d.old_sha256, "old");
    EXPECT_EQ(d.new_sha256, "");
    ASSERT_TRUE(d.timestamp && deleted.timestamp);
    EXPECT_EQ(d.timestamp->nanos, 0);
    EXPECT_EQ(d.timestamp->seconds, deleted.timestamp->seconds);
    const auto created = rmm_fim::build_event(
        link, {FimChangeKind::Created, "/srv/n", std::nullopt, kEmptyDigest, 0});
    const auto& c = std::get<rmm_protocol::FimEvent>(*created.event);
    EXPECT_EQ(c.change, "created");
    EXPECT_EQ(c.old_sha256, "");
    EXPECT_EQ(c.new_sha256, kEmptyDigest);
}

}  // namespace
