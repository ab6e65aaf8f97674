// The bootstrap rules: where the policy document comes from (inline JSON, a JSON or YAML
// file, the `alertsPolicy` member), the error texts, and the start-up records.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>
#include <rmm_base/log.hpp>

#include "rmm_alerts/bootstrap.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
namespace bs = rmm_alerts::bootstrap;

namespace {

class Bootstrap : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("rmm-alerts-bootstrap-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string write(const std::string& name, const std::string& text) {
        const fs::path p = dir_ / name;
        std::ofstream(p) << text;
        return p.string();
    }
    fs::path dir_;
};

constexpr const char* kRule =
    R"({"id":"cpu-high","metric":"cpu","op":">","threshold":90,"window_s":60,"severity":"critical"})";

TEST_F(Bootstrap, PolicySources) {
    const std::string yaml = write("policy.yaml",
                                   "alertsPolicy:\n"
                                   "  cooldown_s: 30\n"
                                   "  rules:\n"
                                   "    - id: cpu-high\n"
                                   "      metric: cpu\n"
                                   "      op: '>'\n"
                                   "      threshold: +90.5\n"
                                   "      window_s: 60\n"
                                   "      severity: critical\n"
                                   "      note: '60'\n"
                                   "      enabled: true\n"
                                   "      extra: ~\n");
    const std::string json_file = write("policy.conf", std::string(R"({"rules":[)") + kRule + "]}");
    struct Case {
        std::string value;
        json expected;
    };
    const std::vector<Case> cases = {
        {std::string(R"({"alertsPolicy":{"rules":[]},"other":1})"), json{{"rules", json::array()}}},
        {std::string(R"({"rules":[]})"), json{{"rules", json::array()}}},
        {std::string("[1]"), json::array({1})},
        {json_file, json{{"rules", json::array({json::parse(kRule)})}}},
        {yaml, json{{"cooldown_s", 30},
                    {"rules", json::array({json{{"id", "cpu-high"},
                                                {"metric", "cpu"},
                                                {"op", ">"},
                                                {"threshold", 90.5},
                                                {"window_s", 60},
                                                {"severity", "critical"},
                                                {"note", "60"},
                                                {"enabled", true},
                                                {"extra", nullptr}}})}}},
    };
    for (const auto& c : cases) {
        auto doc = bs::read_alerts_policy(c.value);
        ASSERT_TRUE(doc.has_value()) << c.value << ": " << doc.error();
        EXPECT_EQ(*doc, c.expected) << c.value;
    }
}

TEST_F(Bootstrap, PolicyErrors) {
    const std::string missing = (dir_ / "absent.json").string();
    const std::string bad_json = write("bad.json", "{");
    const std::string bad_yaml = write("bad.yml", "a: [1,");
    const std::string not_utf8 = write("latin1.json", "{\"a\":\"\xe9\"}");
    // Bounded: a FIFO (it would hold up start-up), more than 16 MiB, an alias bomb (2^40
    // nodes behind a few hundred bytes) and nesting that would exhaust the stack.
    const std::string fifo = (dir_ / "policy.json").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string huge = write("huge.json", std::string(16 * 1024 * 1024 + 1, ' '));
    std::string bomb = "a0: &a0 [x, x]\n";
    for (int i = 1; i <= 40; ++i)
        bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [*a" +
                std::to_string(i - 1) + ", *a" + std::to_string(i - 1) + "]\n";
    const std::string aliases = write("bomb.yaml", bomb);
    const std::string deep =
        write("deep.json", std::string(100000, '[') + std::string(100000, ']'));
    struct Case {
        std::string value;
        std::string error_prefix;
    };
    for (const auto& c : std::vector<Case>{
             {missing, "read " + missing + ": No such file or directory (os error 2)"},
             {bad_json, "json parse: "},
             {bad_yaml, "yaml parse: "},
             {not_utf8, "read " + not_utf8 + ": stream did not contain valid UTF-8"},
             {fifo, "read " + fifo + ": not a regular file"},
             {huge, "read " + huge + ": "},
             {aliases, "yaml parse: "},
             {deep, "json parse: "},
             {"rules: []", "json parse (inline): "},
             {"", "json parse (inline): "},
         }) {
        auto doc = bs::read_alerts_policy(c.value);
        ASSERT_FALSE(doc.has_value()) << c.value;
        EXPECT_EQ(doc.error().rfind(c.error_prefix, 0), 0u) << doc.error();
    }
}

TEST_F(Bootstrap, StartUpRecordsAndInstalledRules) {
    const std::string file =
        write("p.json", std::string(R"({"alertsPolicy":{"rules":[)") + kRule + "]}}");
    struct Case {
        std::optional<std::string> value;
        std::string event;
        rmm_base::log::Level level;
        std::size_t rules;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "daemon.alerts_bootstrap_absent", rmm_base::log::Level::Info, 0},
        {std::string("{"), "daemon.alerts_bootstrap_load_err", rmm_base::log::Level::Warn, 0},
        {std::string("{}"), "daemon.alerts_bootstrap_parse_err", rmm_base::log::Level::Warn, 0},
        {std::string(R"({"rules":[)") + kRule + "]}", "daemon.alerts_bootstrap_loaded",
         rmm_base::log::Level::Info, 1},
        {file, "daemon.alerts_bootstrap_loaded", rmm_base::log::Level::Info, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("<unset>"));
        auto engine = rmm_alerts::engine::make_shared_engine(nullptr);
        rmm_base::log::ScopedCapture cap;
        bs::load_alerts_bootstrap(engine, c.value);
        const auto rec = cap.with_event(c.event);
        ASSERT_EQ(rec.size(), 1u);
        EXPECT_EQ(rec[0].level, c.level);
        EXPECT_EQ(rec[0].target, "veltrane_agent_server::cli::daemon");
        EXPECT_EQ(engine->engine.rules().size(), c.rules);
        if (c.event == "daemon.alerts_bootstrap_loaded") {
            EXPECT_EQ(rec[0].field("source"), c.value->front() == '/' ? "file" : "env");
            EXPECT_EQ(rec[0].field("path"), *c.value);
            EXPECT_EQ(rec[0].field("rule_count"), "1");
        }
    }
}

}  // namespace
