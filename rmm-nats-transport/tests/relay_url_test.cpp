#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <rmm_base/log.hpp>
#include <rmm_base/log_budget.hpp>

#include "rmm_nats_transport/relay_url.hpp"

namespace ru = rmm_nats_transport::relay_url;

namespace {

struct TempDir {
    std::filesystem::path path;
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "relay-url-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

}  // namespace

TEST(ValidateRelayUrl, Table) {
    const std::string plaintext =
        "relay url: refusing plaintext ws:// to a non-loopback host (production requires wss://)";
    struct Case {
        std::string input;
        std::string expected;  // accepted URL, or the error text
        bool ok;
    };
    const Case cases[] = {
        {"  wss://relay.example.net/nats \t\n", "wss://relay.example.net/nats", true},
        {"WSS://relay.example.net/nats", "WSS://relay.example.net/nats", true},
        {"ws://localhost:4222", "ws://localhost:4222", true},
        {"ws://LOCALHOST/nats", "ws://LOCALHOST/nats", true},
        {"ws://127.1.2.3:80/x", "ws://127.1.2.3:80/x", true},
        {"ws://[::1]:8080", "ws://[::1]:8080", true},
        {"ws://10.0.0.1/nats", plaintext, false},
        {"ws://localhost.example.com/", plaintext, false},
        {"https://relay.example.net",
         "relay url: unsupported scheme 'https' (want wss://, or ws:// only for localhost)", false},
        {"", "relay url: empty", false},
        {" \t\u00a0 ", "relay url: empty", false},
        {"mailto:ops@example.net", "relay url: missing host", false},
        {"wss:///nats", "relay url: missing host", false},
        // Read by RFC 3986, where the WHATWG rules would mend the text and take it: a
        // backslash for a slash, a missing or extra slash, a tab or line break, a space or
        // another character outside RFC 3986, a host outside ASCII.
        {"wss:\\\\relay.example.net\\nats", "relay url: parse: leftover", false},
        {"wss:relay.example.net/nats", "relay url: missing host", false},
        {"wss:///relay.example.net/nats", "relay url: missing host", false},
        {"wss://relay.example.net/na\tts", "relay url: parse: leftover", false},
        {"wss://relay.example.net/na\nts", "relay url: parse: leftover", false},
        {"wss://relay.example.net/my nats", "relay url: parse: leftover", false},
        {"wss://relay.example.net/nats?x=a b", "relay url: parse: leftover", false},
        {"wss://relay.example.net/{nats}", "relay url: parse: leftover", false},
        {"wss://r\u00e9lais.example.net/nats", "relay url: parse: leftover", false},
        // Shortened, numeric and hexadecimal IPv4 forms are names here, not loopback.
        {"ws://127.1/nats", plaintext, false},
        {"ws://2130706433/nats", plaintext, false},
        {"ws://0x7f.0.0.1/nats", plaintext, false},
        // A port over 65535 is taken here (the connection then fails); WHATWG refuses it.
        {"wss://relay.example.net:65536/nats", "wss://relay.example.net:65536/nats", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto r = ru::validate_relay_url(c.input);
        ASSERT_EQ(r.has_value(), c.ok);
        EXPECT_EQ(c.ok ? *r : r.error(), c.expected);
    }
    auto parse = ru::validate_relay_url("not a url");
    ASSERT_FALSE(parse);
    EXPECT_TRUE(parse.error().starts_with("relay url: parse: ")) << parse.error();
}

TEST(RelayUrlUpdate, Table) {
    struct Case {
        std::string json;
        int kind;  // 0 not an update, 1 update, 2 error
        std::string value;
    };
    const Case cases[] = {
        {"not json", 0, ""},
        {"[1,2]", 0, ""},
        {R"({"natsRelayUrl":"wss://a.example/nats"})", 0, ""},
        {R"({"type":"other","natsRelayUrl":"wss://a.example/nats"})", 0, ""},
        {R"({"type":"nats_relay_url_update","natsRelayUrl":" wss://a.example/nats ","x":1})", 1,
         "wss://a.example/nats"},
        {R"({"type":"nats_relay_url_update","natsRelayUrl":42})", 2,
         "nats_relay_url_update: missing natsRelayUrl"},
        {R"({"type":"nats_relay_url_update"})", 2, "nats_relay_url_update: missing natsRelayUrl"},
        {R"({"type":"nats_relay_url_update","natsRelayUrl":"ws://10.0.0.1"})", 2,
         "relay url: refusing plaintext ws:// to a non-loopback host (production requires wss://)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto r = ru::parse_relay_url_update(c.json);
        if (c.kind == 2) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.value);
        } else {
            ASSERT_TRUE(r);
            EXPECT_EQ(r->has_value(), c.kind == 1);
            if (c.kind == 1) {
                EXPECT_EQ(**r, c.value);
            }
        }
    }
}

TEST(RelayUrlFile, PersistReadAndBlankFile) {
    TempDir dir;
    auto file = dir.path / "etc" / "nats-relay-url.txt";
    EXPECT_FALSE(ru::read_relay_url_file(file));
    ASSERT_TRUE(ru::persist_relay_url("wss://relay.example.net/nats", file));
    EXPECT_EQ(ru::read_relay_url_file(file), "wss://relay.example.net/nats");
    EXPECT_FALSE(std::filesystem::exists(dir.path / "etc" / "nats-relay-url.txt.tmp"));
    {
        std::ifstream in(file);
        std::string raw((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(raw, "wss://relay.example.net/nats");  // no line break added
    }
    std::ofstream(file) << " \n\t ";
    EXPECT_FALSE(ru::read_relay_url_file(file));
    std::ofstream(file) << "\xff\xfe wss://x";
    EXPECT_FALSE(ru::read_relay_url_file(file));
    // A link to the file is followed.
    std::ofstream(dir.path / "managed.txt") << "wss://managed.example/nats\n";
    std::filesystem::create_symlink(dir.path / "managed.txt", dir.path / "linked.txt");
    EXPECT_EQ(ru::read_relay_url_file(dir.path / "linked.txt"), "wss://managed.example/nats");
    // A link in place of the temporary file is not written through: the write fails and
    // the file the link names stays as it was.
    std::ofstream(dir.path / "victim") << "keep";
    std::filesystem::create_symlink(dir.path / "victim",
                                    dir.path / "etc" / "nats-relay-url.txt.tmp");
    auto through_link = ru::persist_relay_url("wss://other.example/nats", file);
    ASSERT_FALSE(through_link);
    EXPECT_TRUE(through_link.error().starts_with("relay url: write: ")) << through_link.error();
    {
        std::ifstream in(dir.path / "victim");
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "keep");
    }
    std::filesystem::remove(dir.path / "etc" / "nats-relay-url.txt.tmp");
    // Unwritable location: the mkdir step fails with its text.
    std::ofstream(dir.path / "plainfile") << "x";
    auto bad = ru::persist_relay_url("wss://x/nats",
                                     dir.path / "plainfile" / "sub" / "nats-relay-url.txt");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("relay url: mkdir ")) << bad.error();
}

TEST(ResolveRelayUrl, OrderAndFallback) {
    const std::string def = ru::default_relay_url();
    EXPECT_TRUE(def.starts_with("wss://"));
    EXPECT_TRUE(def.ends_with("/nats"));
    EXPECT_EQ(ru::resolve_nats_relay_url(std::string(" wss://env.example/nats "),
                                         std::string("wss://file.example/nats")),
              "wss://env.example/nats");
    EXPECT_EQ(ru::resolve_nats_relay_url(std::string("http://bad"),
                                         std::string("wss://file.example/nats")),
              "wss://file.example/nats");
    EXPECT_EQ(ru::resolve_nats_relay_url(std::nullopt, std::string("ws://10.1.1.1")), def);
    EXPECT_EQ(ru::resolve_nats_relay_url(std::nullopt, std::nullopt), def);
}

// A server can push another value in every answer: each is stored, and a few records a minute
// say so, not one per push.
TEST(RelayUrlFile, ValuesPushedOverAndOverAreToldAFewTimesAMinute) {
    TempDir dir;
    const auto file = dir.path / "nats-relay-url.txt";
    rmm_base::log::ScopedCapture logs;
    for (int i = 0; i < 400; ++i)
        ru::store_pushed_relay_url(i % 2 == 0 ? "wss://a.example/nats" : "wss://b.example/nats",
                                   file, "heartbeat_response");
    EXPECT_EQ(ru::read_relay_url_file(file), "wss://b.example/nats");
    const auto told = logs.with_event("nats.relay_url.persisted").size();
    EXPECT_GE(told, 1u);
    EXPECT_LE(told, rmm_base::log::RecordBudget::Limits{}.records);
}
