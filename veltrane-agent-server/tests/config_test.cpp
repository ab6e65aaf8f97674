#include "veltrane_agent_server/config.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <rmm_base/log.hpp>

namespace {

namespace fs = std::filesystem;
using veltrane_agent_server::config::AgentConfig;
using veltrane_agent_server::config::ConfigError;
using veltrane_agent_server::config::default_cache_path;
using veltrane_agent_server::config::load_config;

class ConfigFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("vas-config-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "tmp");
        const char* old = std::getenv("TMPDIR");
        old_tmpdir_ = old ? std::optional<std::string>(old) : std::nullopt;
        ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
    }
    void TearDown() override {
        if (old_tmpdir_)
            ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
        fs::remove_all(dir_);
    }
    std::string write(const std::string& name, const std::string& text) {
        const fs::path p = dir_ / name;
        std::ofstream(p, std::ios::binary) << text;
        return p.string();
    }
    fs::path dev_db() const { return dir_ / "tmp" / "veltrane-agent-server-dev.db"; }

    fs::path dir_;
    std::optional<std::string> old_tmpdir_;
};

struct Case {
    const char* name;
    const char* text;
    bool falls_back;        // development defaults + daemon.config_fallback_dev
    const char* error_has;  // substring of the warning's error (when falling back)
};

// The document rules end to end through load_config: which files are accepted, which fall
// back to the development defaults, and what the warning says.
TEST_F(ConfigFiles, LoadConfigTable) {
    const std::vector<Case> cases = {
        {"empty", "", true, "config parse: "},
        {"comment_only", "# nothing here\n\n   # still nothing\n", true, "config parse: "},
        {"lone_document_marker", "---\n", false, nullptr},
        {"empty_flow_mapping", "{}\n", false, nullptr},
        {"tilde", "~\n", true, "AgentConfig"},
        {"null_word", "null\n", true, "AgentConfig"},
        {"top_level_sequence", "- 1\n- 2\n", true, "AgentConfig"},
        {"top_level_scalar", "hello\n", true, "AgentConfig"},
        {"two_documents", "---\nlog_level: a\n---\nlog_level: b\n", true, "config parse: "},
        {"duplicate_key", "log_level: info\nlog_level: debug\n", true,
         "duplicate field `log_level`"},
        {"duplicate_nested_key", "telemetry:\n  batch_size: 1\n  batch_size: 2\n", true,
         "duplicate field `batch_size`"},
        {"unknown_keys_skipped", "Log_Level: debug\nextra: [1, {a: b}]\ntelemetry:\n  zzz: {}\n",
         false, nullptr},
        {"negative_number", "heartbeat:\n  light_interval_seconds: -1\n", true,
         "light_interval_seconds"},
        {"fraction", "telemetry:\n  batch_size: 1.5\n", true, "batch_size"},
        {"text_for_number", "telemetry:\n  batch_size: many\n", true, "batch_size"},
        {"quoted_number", "telemetry:\n  batch_size: \"500\"\n", true, "batch_size"},
        {"empty_number", "telemetry:\n  batch_size:\n", true, "batch_size"},
        {"too_large", "telemetry:\n  batch_size: 18446744073709551616\n", true, "batch_size"},
        {"sequence_for_text", "log_level: [a]\n", true, "log_level"},
        {"section_tilde", "telemetry: ~\n", true, "TelemetryConfig"},
        {"section_scalar", "heartbeat: 5\n", true, "HeartbeatConfig"},
        {"syntax_error", "telemetry: [1\n", true, "config parse: "},
        {"valid", "log_level: debug\ntelemetry:\n  batch_size: 500\n", false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = write(std::string(c.name) + ".yaml", c.text);
        rmm_base::log::ScopedCapture capture;
        const AgentConfig cfg = load_config(path);
        if (c.falls_back) {
            EXPECT_EQ(cfg, AgentConfig::dev_defaults());
            EXPECT_EQ(cfg.telemetry.cache_path, dev_db());
            const auto warn = capture.with_event("daemon.config_fallback_dev");
            ASSERT_EQ(warn.size(), 1u);
            EXPECT_EQ(warn[0].level, rmm_base::log::Level::Warn);
            EXPECT_EQ(warn[0].message,
                      "falling back to dev defaults (this is fine on non-production hosts)");
            EXPECT_EQ(warn[0].field("path"), path);
            const std::string error = warn[0].field("error").value_or("");
            EXPECT_EQ(error.rfind("config parse: ", 0), 0u) << error;
            EXPECT_NE(error.find(c.error_has), std::string::npos) << error;
            EXPECT_FALSE(capture.has_event("daemon.config_from_file"));
        } else {
            EXPECT_EQ(cfg.telemetry.cache_path, default_cache_path());
            const auto info = capture.with_event("daemon.config_from_file");
            ASSERT_EQ(info.size(), 1u);
            EXPECT_EQ(info[0].field("path"), path);
            EXPECT_FALSE(capture.has_event("daemon.config_fallback_dev"));
        }
    }
}

TEST_F(ConfigFiles, PartialSectionsKeepTheirOtherDefaults) {
    auto cfg = AgentConfig::from_yaml("telemetry:\n  batch_size: 500\n");
    ASSERT_TRUE(cfg) << cfg.error().to_string();
    AgentConfig expected;
    expected.telemetry.batch_size = 500;
    EXPECT_EQ(*cfg, expected);

    auto full = AgentConfig::from_yaml(
        "log_level: 5\n"
        "telemetry:\n"
        "  flush_interval_seconds: 10\n"
        "  cache_retention_days: +3\n"
        "  batch_size: &n 42\n"
        "  request_timeout_seconds: *n\n"
        "  cache_path: /data/q.db\n"
        "heartbeat:\n"
        "  light_interval_seconds: 0\n"
        "  full_interval_seconds: 18446744073709551615\n"
        "  extended_interval_seconds: 7\n");
    ASSERT_TRUE(full) << full.error().to_string();
    EXPECT_EQ(full->log_level, "5");
    EXPECT_EQ(full->telemetry.flush_interval_seconds, 10u);
    EXPECT_EQ(full->telemetry.cache_retention_days, 3u);
    EXPECT_EQ(full->telemetry.batch_size, 42u);
    EXPECT_EQ(full->telemetry.request_timeout_seconds, 42u);  // alias followed
    EXPECT_EQ(full->telemetry.cache_path, fs::path("/data/q.db"));
    EXPECT_EQ(full->heartbeat.light_interval_seconds, 0u);
    EXPECT_EQ(full->heartbeat.full_interval_seconds, 18446744073709551615ull);
    EXPECT_EQ(full->heartbeat.extended_interval_seconds, 7u);

    // Empty section values give that section's defaults.
    auto empty_sections = AgentConfig::from_yaml("telemetry:\nheartbeat:\n");
    ASSERT_TRUE(empty_sections) << empty_sections.error().to_string();
    EXPECT_EQ(*empty_sections, AgentConfig{});
}

TEST_F(ConfigFiles, UnreadableFilesAreIoErrors) {
    // Missing file, a directory, invalid UTF-8: each "config io: <path>: <reason>".
    const std::string missing = (dir_ / "absent.yaml").string();
    const std::string directory = dir_.string();
    const std::string binary = write("bad-utf8.yaml", "log_level: \xff\xfe\n");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {missing, "No such file or directory (os error 2)"},
        {directory, "Is a directory (os error 21)"},
        {binary, "stream did not contain valid UTF-8"},
    };
    for (const auto& [path, reason] : cases) {
        SCOPED_TRACE(path);
        auto r = AgentConfig::from_file(path);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ConfigError::Kind::Io);
        EXPECT_EQ(r.error().to_string(), "config io: " + path + ": " + reason);

        rmm_base::log::ScopedCapture capture;
        EXPECT_EQ(load_config(path), AgentConfig::dev_defaults());
        const auto warn = capture.with_event("daemon.config_fallback_dev");
        ASSERT_EQ(warn.size(), 1u);
        EXPECT_EQ(warn[0].field("error"), "config io: " + path + ": " + reason);
    }
}

TEST_F(ConfigFiles, DevDefaultsFollowTmpdir) {
    EXPECT_EQ(AgentConfig::dev_defaults().telemetry.cache_path, dev_db());
    ::unsetenv("TMPDIR");
    EXPECT_EQ(AgentConfig::dev_defaults().telemetry.cache_path,
              fs::path("/tmp/veltrane-agent-server-dev.db"));
    AgentConfig expected;
    expected.telemetry.cache_path = "/tmp/veltrane-agent-server-dev.db";
    EXPECT_EQ(AgentConfig::dev_defaults(), expected);
    EXPECT_EQ(default_cache_path(), fs::path("/var/opt/veltrane/agent-server/cache/telemetry.db"));
}

TEST(ConfigError, DisplayTexts) {
    EXPECT_EQ(ConfigError::io("/x: gone").to_string(), "config io: /x: gone");
    EXPECT_EQ(ConfigError::parse("bad").to_string(), "config parse: bad");
}

}  // namespace
