// The settings file and the roots it names.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "rmm_ransomware_guard/config.hpp"

namespace {

namespace fs = std::filesystem;
namespace c = rmm_ransomware_guard::config;

TEST(RansomwareConfig, ParseTable) {
    struct Case {
        std::string text;
        bool ok;
        std::string error_part;  // in the error text when not ok
    };
    const std::vector<Case> cases = {
        {"---\n", true, ""},
        {"paths: []\n", true, ""},
        {"paths:\n", true, ""},
        {"enabled: null\n", true, ""},
        {"enabled: ~\n", true, ""},
        {"unknown: 3\n", true, ""},
        {"enabled: FALSE\n", true, ""},
        {"paths: null\n", false, ""},
        {"paths: ~\n", false, ""},
        {"paths: /srv\n", false, ""},
        {"enabled: yes\n", false, "enabled"},
        {"extension_threshold: -3\npaths: [/srv]\n", false, "extension_threshold"},
        {"extension_threshold: 2.5\n", false, "extension_threshold"},
        {"- a\n- b\n", false, "expected struct RansomwareConfig"},
        {"", false, ""},
        {"# only a comment\n", false, ""},
        {"enabled: true\n---\nenabled: false\n", false, ""},
        {"enabled: true\nenabled: false\n", false, "duplicate field `enabled`"},
    };
    for (const auto& k : cases) {
        const auto r = c::parse_config(k.text);
        EXPECT_EQ(r.has_value(), k.ok) << k.text;
        if (!r && !k.error_part.empty()) {
            EXPECT_NE(r.error().find(k.error_part), std::string::npos) << r.error();
        }
    }
    const auto full = c::parse_config(
        "enabled: True\npaths: [/a, \"/b/*\"]\nextension_threshold: 7\n"
        "whitelist_paths: [/srv/cache]\nwhitelist_extensions: [log, .tmp]\n");
    ASSERT_TRUE(full) << full.error();
    EXPECT_TRUE(full->enabled);
    EXPECT_EQ(full->paths, (std::vector<std::string>{"/a", "/b/*"}));
    const auto wc = c::watcher_config_of(*full);
    EXPECT_EQ(wc.extension_threshold, 7u);
    EXPECT_EQ(wc.whitelist_paths,
              (std::vector<fs::path>{"/var/opt/veltrane", "/var/log/veltrane", "/srv/cache"}));
    EXPECT_EQ(wc.whitelist_extensions, (std::vector<std::string>{"log", ".tmp"}));
    const auto defaults = c::watcher_config_of({});
    EXPECT_EQ(defaults.extension_threshold, 5u);
    EXPECT_EQ(defaults.head_bytes, 4096u);
    EXPECT_EQ(defaults.max_events_per_sec, 100u);
    EXPECT_EQ(defaults.max_signals_per_min, 50u);
    EXPECT_EQ(defaults.extension_window, std::chrono::seconds(30));
    EXPECT_EQ(defaults.rearm_cooldown, std::chrono::seconds(300));
}

class Tree : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("rw-config-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "data/b");
        fs::create_directories(dir_ / "data/a");
        fs::create_directories(dir_ / "empty");
        fs::create_symlink(dir_ / "missing", dir_ / "dangling");
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string at(const std::string& rel) const { return (dir_ / rel).string(); }
    fs::path dir_;
};

TEST_F(Tree, LoadFallsBackAndRootsKeepOrder) {
    // Missing file: defaults. An invalid one: defaults too (after a warning), even with
    // valid keys beside the bad one.
    EXPECT_TRUE(c::load_config(dir_ / "none.yaml").enabled);
    std::ofstream(dir_ / "bad.yaml") << "enabled: false\nextension_threshold: -3\n";
    const auto bad = c::load_config(dir_ / "bad.yaml");
    EXPECT_TRUE(bad.enabled);
    EXPECT_TRUE(bad.paths.empty());
    std::ofstream(dir_ / "off.yaml") << "enabled: false\npaths: [\"/x/[\"]\n";
    EXPECT_FALSE(c::load_config(dir_ / "off.yaml").enabled);
    std::ofstream(dir_ / "latin1.yaml") << "enabled: false\n# \xE9\n";
    EXPECT_TRUE(c::load_config(dir_ / "latin1.yaml").enabled);
    // Beyond 1 MiB, a FIFO nobody writes, or a link to an endless device: defaults, at once.
    std::ofstream(dir_ / "huge.yaml") << "enabled: false\n#" << std::string(1 << 20, 'x') << "\n";
    EXPECT_TRUE(c::load_config(dir_ / "huge.yaml").enabled);
    ASSERT_EQ(::mkfifo((dir_ / "fifo.yaml").c_str(), 0600), 0);
    EXPECT_TRUE(c::load_config(dir_ / "fifo.yaml").enabled);
    fs::create_symlink("/dev/zero", dir_ / "zero.yaml");
    EXPECT_TRUE(c::load_config(dir_ / "zero.yaml").enabled);

    c::RansomwareConfig cfg;
    cfg.paths = {at("missing"), at("data"),     at("data/*"),
                 at("empty/*"), at("dangling"), at("data/[")};
    EXPECT_EQ(c::roots_of(cfg), (std::vector<fs::path>{at("data"), at("data/a"), at("data/b")}));
    cfg.paths = {at("empty/*")};
    EXPECT_TRUE(c::roots_of(cfg).empty());
    // No patterns: /srv, when it exists.
    EXPECT_EQ(c::roots_of({}).empty(), !fs::exists("/srv"));
}

}  // namespace
