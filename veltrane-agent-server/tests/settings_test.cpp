// The daemon's settings from an injected environment and a temporary install layout.
#include "veltrane_agent_server/settings.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <rmm_base/log.hpp>
#include <rmm_nats_transport/relay_url.hpp>

namespace {

namespace fs = std::filesystem;
namespace vas = veltrane_agent_server;
using Env = std::map<std::string, std::string>;

constexpr const char* kUnset = nullptr;
const std::string kNotUtf8 = "\xff\xfe";

vas::EnvLookup lookup(Env env) {
    return [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
        auto it = env.find(std::string(name));
        if (it == env.end()) return std::nullopt;
        return it->second;
    };
}

std::string shown(const std::optional<std::string>& v) {
    return v ? "=" + *v : "<none>";
}

class Settings : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("vas-settings-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "etc");
        fs::create_directories(dir_ / "var");
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path write(const fs::path& rel, const std::string& text) {
        fs::path p = dir_ / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }

    // Every path inside the temporary directory; nothing of the host is read.
    vas::SettingsSources sources(Env env,
                                 std::optional<std::string> config_arg = std::nullopt) const {
        vas::SettingsSources s;
        s.config_arg = std::move(config_arg);
        s.env = lookup(std::move(env));
        s.paths.etc_dir = dir_ / "etc";
        s.paths.config_file = dir_ / "etc/config.yaml";
        s.paths.identity_file = dir_ / "etc/identity.json";
        s.paths.policy_file = dir_ / "etc/policy.yaml";
        s.paths.relay_url_file = dir_ / "etc/nats-relay-url.txt";
        s.paths.nats_creds_file = dir_ / "var/nats.creds";
        s.build = vas::BuildDefaults{"9.9.9", "cp.example", "stun.example"};
        return s;
    }

    fs::path dir_;
};

// Each variable unset, empty, not UTF-8 and given: the field it fills.
TEST_F(Settings, EnvironmentTable) {
    using Field = std::function<std::string(const vas::AgentSettings&)>;
    const Field ws_url = [](const auto& s) { return s.command_ws_url; };
    const Field deflate = [](const auto& s) {
        return std::string(s.command_ws_deflate ? "on" : "off");
    };
    const Field token = [](const auto& s) { return shown(s.bootstrap_token); };
    const Field refresh = [](const auto& s) { return shown(s.refresh_url); };
    const Field http_base = [](const auto& s) { return s.http_base; };
    const Field api_url = [](const auto& s) { return s.api_url; };
    const Field creds = [](const auto& s) { return s.nats_creds_path.string(); };
    const Field agent = [](const auto& s) { return shown(s.env_agent_id); };
    const Field policy = [](const auto& s) { return shown(s.alerts_policy); };
    const Field sample = [](const auto& s) { return shown(s.alerts_test_sample); };
    const Field interval = [](const auto& s) { return shown(s.patch_scan_interval); };
    const Field stun = [](const auto& s) { return s.stun_server; };
    const Field offnet = [](const auto& s) { return shown(s.public_ip_offnet_url); };
    const Field search_path = [](const auto& s) { return shown(s.search_path); };
    const Field bypass = [](const auto& s) {
        return std::string(s.tls_pinning_bypass ? "on" : "off");
    };
    const std::string creds_default = (dir_ / "var/nats.creds").string();

    struct Case {
        const char* variable;
        std::optional<std::string> value;  // none: unset
        Field field;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"VELTRANE_RELAY_URL", std::nullopt, ws_url, "wss://cp.example/api/v2/relay/agent"},
        {"VELTRANE_RELAY_URL", "", ws_url, ""},
        {"VELTRANE_RELAY_URL", kNotUtf8, ws_url, "wss://cp.example/api/v2/relay/agent"},
        {"VELTRANE_RELAY_URL", "wss://relay.test/agent", ws_url, "wss://relay.test/agent"},
        {"VELTRANE_WS_DEFLATE", std::nullopt, deflate, "off"},
        {"VELTRANE_WS_DEFLATE", "", deflate, "off"},
        {"VELTRANE_WS_DEFLATE", "1", deflate, "on"},
        {"VELTRANE_WS_DEFLATE", "TrUe", deflate, "on"},
        {"VELTRANE_WS_DEFLATE", "yes", deflate, "off"},
        {"VELTRANE_WS_DEFLATE", " 1", deflate, "off"},
        {"VELTRANE_BOOTSTRAP_TOKEN", std::nullopt, token, "<none>"},
        {"VELTRANE_BOOTSTRAP_TOKEN", "", token, "<none>"},
        {"VELTRANE_BOOTSTRAP_TOKEN", kNotUtf8, token, "<none>"},
        {"VELTRANE_BOOTSTRAP_TOKEN", "tok", token, "=tok"},
        {"VELTRANE_REFRESH_URL", std::nullopt, refresh, "<none>"},
        {"VELTRANE_REFRESH_URL", "", refresh, "="},
        {"VELTRANE_REFRESH_URL", kNotUtf8, refresh, "<none>"},
        {"VELTRANE_RELAY_URL_HTTP", std::nullopt, http_base, "https://cp.example/api/v2"},
        {"VELTRANE_RELAY_URL_HTTP", "", http_base, ""},
        {"VELTRANE_RELAY_URL_HTTP", "https://h.test/api", http_base, "https://h.test/api"},
        {"VELTRANE_API_URL", std::nullopt, api_url, "https://cp.example/api/v2"},
        {"VELTRANE_API_URL", kNotUtf8, api_url, "https://cp.example/api/v2"},
        {"VELTRANE_API_URL", "https://a.test", api_url, "https://a.test"},
        {"VELTRANE_NATS_CREDS_PATH", std::nullopt, creds, creds_default},
        {"VELTRANE_NATS_CREDS_PATH", "", creds, ""},
        {"VELTRANE_NATS_CREDS_PATH", "/run/creds", creds, "/run/creds"},
        {"VELTRANE_AGENT_ID", std::nullopt, agent, "<none>"},
        {"VELTRANE_AGENT_ID", "", agent, "="},
        {"VELTRANE_AGENT_ID", kNotUtf8, agent, "<none>"},
        {"VELTRANE_ALERTS_POLICY", "", policy, "="},
        {"VELTRANE_ALERTS_POLICY", kNotUtf8, policy, "<none>"},
        {"VELTRANE_ALERTS_POLICY", "/etc/p.yaml", policy, "=/etc/p.yaml"},
        {"VELTRANE_ALERTS_TEST_SAMPLE", "", sample, "="},
        {"VELTRANE_ALERTS_TEST_SAMPLE", "cpu=97.5", sample, "=cpu=97.5"},
        {"VELTRANE_PATCH_SCAN_INTERVAL_S", "30", interval, "=30"},
        {"VELTRANE_PATCH_SCAN_INTERVAL_S", kNotUtf8, interval, "<none>"},
        {"VELTRANE_STUN_SERVER", std::nullopt, stun, "stun.example:3478"},
        {"VELTRANE_STUN_SERVER", "", stun, ""},
        {"VELTRANE_STUN_SERVER", "127.0.0.1:3478", stun, "127.0.0.1:3478"},
        {"VELTRANE_PUBLIC_IP_OFFNET_URL", "", offnet, "<none>"},
        {"VELTRANE_PUBLIC_IP_OFFNET_URL", kNotUtf8, offnet, "<none>"},
        {"VELTRANE_PUBLIC_IP_OFFNET_URL", "http://o.test/ip", offnet, "=http://o.test/ip"},
        {"VELTRANE_TLS_DISABLE_PINNING", std::nullopt, bypass, "off"},
        {"VELTRANE_TLS_DISABLE_PINNING", "", bypass, "off"},
        {"VELTRANE_TLS_DISABLE_PINNING", kNotUtf8, bypass, "off"},
        {"VELTRANE_TLS_DISABLE_PINNING", "1", bypass, "on"},
        {"VELTRANE_TLS_DISABLE_PINNING", "TRUE", bypass, "on"},
        {"VELTRANE_TLS_DISABLE_PINNING", "True", bypass, "on"},
        {"VELTRANE_TLS_DISABLE_PINNING", "yes", bypass, "off"},
        {"VELTRANE_TLS_DISABLE_PINNING", "0", bypass, "off"},
        {"VELTRANE_TLS_DISABLE_PINNING", "on", bypass, "off"},
        {"VELTRANE_TLS_DISABLE_PINNING", "TRUE ", bypass, "off"},
        // PATH is kept as it is: each program search judges an empty or unusable one.
        {"PATH", std::nullopt, search_path, "<none>"},
        {"PATH", "", search_path, "="},
        {"PATH", kNotUtf8, search_path, "=" + kNotUtf8},
        {"PATH", "/opt/x/bin:/usr/bin", search_path, "=/opt/x/bin:/usr/bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.variable) + " " + shown(c.value));
        Env env;
        if (c.value) env[c.variable] = *c.value;
        const auto s = vas::load_settings(sources(env));
        EXPECT_EQ(c.field(s), c.expected);
    }

    // No STUN host in the build: no default server.
    auto no_stun = sources({});
    no_stun.build.stun_host.clear();
    EXPECT_EQ(vas::load_settings(no_stun).stun_server, "");
}

// The NATS URL: the first acceptable of the variable and the file, else the default.
TEST_F(Settings, NatsUrlPrecedence) {
    const std::string fallback = rmm_nats_transport::relay_url::default_relay_url();
    struct Case {
        const char* name;
        std::optional<std::string> env;
        std::optional<std::string> file;  // none: no file
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"env over file", "wss://env.test/nats", "wss://file.test/nats", "wss://env.test/nats"},
        {"unacceptable env gives way to the file", "http://env.test/nats", "wss://file.test/nats",
         "wss://file.test/nats"},
        {"empty env gives way to the file", "", " wss://file.test/nats\n", "wss://file.test/nats"},
        {"env not UTF-8", kNotUtf8, "wss://file.test/nats", "wss://file.test/nats"},
        {"file alone, trimmed", std::nullopt, "\twss://file.test/nats \n", "wss://file.test/nats"},
        {"loopback plain ws", "ws://127.0.0.1:4222", std::nullopt, "ws://127.0.0.1:4222"},
        {"plain ws elsewhere refused, blank file", "ws://env.test/nats", "  \n", fallback},
        {"neither", std::nullopt, std::nullopt, fallback},
        {"unacceptable file", std::nullopt, "nats://file.test:4222", fallback},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dir_ / "etc/nats-relay-url.txt");
        if (c.file) write("etc/nats-relay-url.txt", *c.file);
        Env env;
        if (c.env) env["VELTRANE_NATS_URL"] = *c.env;
        EXPECT_EQ(vas::load_settings(sources(env)).nats_url, c.expected);
    }
}

// config.yaml: --config over the install's file; any failure gives the development
// defaults with the queue in TMPDIR (empty TMPDIR: /tmp). Nothing is logged yet.
TEST_F(Settings, ConfigurationFileTable) {
    write("etc/config.yaml", "telemetry:\n  batch_size: 7\n");
    write("other/agent.yaml", "telemetry:\n  batch_size: 9\n  cache_path: /q/t.db\n");
    write("broken/config.yaml", "telemetry: [\n");
    using Kind = vas::config::ConfigError::Kind;
    struct Case {
        const char* name;
        std::optional<std::string> config_arg;
        std::optional<std::string> tmpdir;
        std::uint64_t batch_size;
        fs::path cache_path;
        std::optional<Kind> error;
        fs::path config_dir;
    };
    const fs::path etc = dir_ / "etc";
    const std::vector<Case> cases = {
        {"install file", std::nullopt, std::nullopt, 7, vas::config::default_cache_path(),
         std::nullopt, etc},
        {"--config file", (dir_ / "other/agent.yaml").string(), "/t", 9, "/q/t.db", std::nullopt,
         dir_ / "other"},
        {"--config missing", (dir_ / "none/config.yaml").string(), "/t", 100,
         "/t/veltrane-agent-server-dev.db", Kind::Io, dir_ / "none"},
        {"--config broken, TMPDIR empty", (dir_ / "broken/config.yaml").string(), "", 100,
         "/tmp/veltrane-agent-server-dev.db", Kind::Parse, dir_ / "broken"},
        {"--config broken, TMPDIR unset", (dir_ / "broken/config.yaml").string(), std::nullopt, 100,
         "/tmp/veltrane-agent-server-dev.db", Kind::Parse, dir_ / "broken"},
    };
    rmm_base::log::ScopedCapture capture;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Env env;
        if (c.tmpdir) env["TMPDIR"] = *c.tmpdir;
        const auto s = vas::load_settings(sources(env, c.config_arg));
        EXPECT_EQ(s.config().telemetry.batch_size, c.batch_size);
        EXPECT_EQ(s.config().telemetry.cache_path, c.cache_path);
        ASSERT_EQ(s.config_load.error.has_value(), c.error.has_value());
        if (c.error) {
            EXPECT_EQ(s.config_load.error->kind(), *c.error);
        }
        EXPECT_EQ(s.config_load.path, c.config_arg ? fs::path(*c.config_arg) : etc / "config.yaml");
        EXPECT_EQ(s.config_dir, c.config_dir);
        EXPECT_EQ(s.config_arg, c.config_arg);
    }
    EXPECT_TRUE(capture.records().empty());

    // The report is the daemon's start-up line, with the reader's error.
    vas::config::report_config_load(
        vas::load_settings(sources({}, (dir_ / "broken/config.yaml").string())).config_load);
    const auto fallback = capture.with_event("daemon.config_fallback_dev");
    ASSERT_EQ(fallback.size(), 1u);
    EXPECT_EQ(fallback[0].field("error").value_or("").rfind("config parse: ", 0), 0u);
}

// The build gives the version. Neither the identity nor the signing switch is read with the
// settings: each user reads them when its turn comes.
TEST_F(Settings, InstallFilesAndBuild) {
    const auto s = vas::load_settings(sources({}));
    EXPECT_EQ(s.version, "9.9.9");
    EXPECT_EQ(s.paths.policy_file, dir_ / "etc/policy.yaml");
}

TEST(SettingsRules, BearerTokenFromEnvironmentThenStore) {
    struct Case {
        std::optional<std::string> env;
        std::optional<std::string> stored;  // none: the store has none
        bool store_open;
        std::string expected;
        bool store_asked;
    };
    const std::vector<Case> cases = {
        {"env-tok", "stored-tok", true, "env-tok", false},
        {"", "stored-tok", true, "stored-tok", true},
        {std::nullopt, "stored-tok", true, "stored-tok", true},
        {std::nullopt, std::nullopt, true, "", true},
        {std::nullopt, "stored-tok", false, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(shown(c.env) + " " + shown(c.stored));
        bool asked = false;
        std::function<std::optional<std::string>()> stored;
        if (c.store_open) {
            stored = [&] {
                asked = true;
                return c.stored;
            };
        }
        EXPECT_EQ(vas::bearer_token_from(c.env, stored), c.expected);
        EXPECT_EQ(asked, c.store_asked);
    }
}

TEST(SettingsRules, EffectiveAgentIdTable) {
    using veltrane_agent_server::cli::daemon::DaemonIdentity;
    const auto identity = [](std::string id) {
        return std::optional<DaemonIdentity>(DaemonIdentity{std::move(id), {}, {}, false, {}});
    };
    struct Case {
        std::optional<DaemonIdentity> identity;
        std::optional<std::string> env;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {identity("a"), "env", "a"},
        {identity("unknown"), "env", std::nullopt},  // the identity decides, even when unusable
        {std::nullopt, "env", "env"},
        {std::nullopt, "", std::nullopt},
        {std::nullopt, "unknown", std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
        // VELTRANE_AGENT_ID (used when identity.json is missing or refused) passes the same
        // id check as the identity's: what it goes into (URL paths, subject tokens, the
        // scripts' environment) cannot take the rest.
        {std::nullopt, "2f6c1e9a-agent:x+y@z", "2f6c1e9a-agent:x+y@z"},
        {std::nullopt, "a.b", std::nullopt},
        {std::nullopt, "*", std::nullopt},
        {std::nullopt, ">", std::nullopt},
        {std::nullopt, "a/b", std::nullopt},
        {std::nullopt, "../x", std::nullopt},
        {std::nullopt, " env", std::nullopt},
        {std::nullopt, "a\nb", std::nullopt},
        {std::nullopt, std::string(129, 'a'), std::nullopt},
        {identity("a/b"), "env", std::nullopt},  // the identity decides, and is held to it too
    };
    for (const auto& c : cases) {
        SCOPED_TRACE((c.identity ? c.identity->agent_id : "<no identity>") + " " + shown(c.env));
        EXPECT_EQ(vas::effective_agent_id(c.identity, c.env), c.expected);
    }
}

}  // namespace
