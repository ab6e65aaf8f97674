// URL parsing and joining, and client option checks (no network here; exchanges are tested
// in http_client_test.cpp against the test kit's servers).
#include <gtest/gtest.h>

#include <rmm_base/http.hpp>

using namespace rmm_base::http;

TEST(HttpUrl, ParsesWhatTheClientDials) {
    struct Case {
        const char* url;
        const char* scheme;
        const char* host;
        std::optional<std::uint16_t> port;
        std::uint16_t effective_port;
        const char* path;
        bool userinfo;
    };
    const Case cases[] = {
        {"https://cp.example.com/api/v2", "https", "cp.example.com", std::nullopt, 443, "/api/v2",
         false},
        {"http://localhost:8080/api/v2//", "http", "localhost", 8080, 8080, "/api/v2//", false},
        {"http://127.0.0.1/api/v2", "http", "127.0.0.1", std::nullopt, 80, "/api/v2", false},
        {"http://[::1]:9000/x", "http", "::1", 9000, 9000, "/x", false},
        {"http://localhost.example/api", "http", "localhost.example", std::nullopt, 80, "/api",
         false},
        {"http://localhost@evil.example/api", "http", "evil.example", std::nullopt, 80, "/api",
         true},
        {"HTTPS://cp.example.com", "https", "cp.example.com", std::nullopt, 443, "/", false},
        // Dot segments go; the fragment is never part of what is dialled.
        {"http://h/a/./b/../c#frag", "http", "h", std::nullopt, 80, "/a/c", false},
        {"http://h/../../x", "http", "h", std::nullopt, 80, "/x", false},
        // Numeric IPv4 forms are written out, so a screen sees the address dialled.
        {"http://127.1:/x", "http", "127.0.0.1", std::nullopt, 80, "/x", false},
        {"http://0x7f000001:8080", "http", "127.0.0.1", 8080, 8080, "/", false},
        {"http://0177.0.0.1/", "http", "127.0.0.1", std::nullopt, 80, "/", false},
        {"http://www%2Droot.example/", "http", "www-root.example", std::nullopt, 80, "/", false},
        // International names in their ASCII form, written raw or percent-encoded; other
        // bytes outside ASCII percent-encoded where they stand.
        {"http://B\xc3\x9c"
         "cher.example:8080/\xc3\xa4",
         "http", "xn--bcher-kva.example", 8080, 8080, "/%C3%A4", false},
        {"https://b%C3%BCcher.example/", "https", "xn--bcher-kva.example", std::nullopt, 443, "/",
         false},
        {"https://xn--bcher-kva.example/", "https", "xn--bcher-kva.example", std::nullopt, 443, "/",
         false},
        {"http://\xe4\xbe\x8b\xe3\x81\x88.\xe3\x83\x86\xe3\x82\xb9\xe3\x83\x88/", "http",
         "xn--r8jz45g.xn--zckzah", std::nullopt, 80, "/", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto p = parse_url(c.url);
        ASSERT_TRUE(p) << p.error().to_string();
        EXPECT_EQ(p->scheme, c.scheme);
        EXPECT_EQ(p->host, c.host);
        EXPECT_EQ(p->port, c.port);
        EXPECT_EQ(p->effective_port, c.effective_port);
        EXPECT_EQ(p->path, c.path);
        EXPECT_EQ(p->has_userinfo, c.userinfo);
    }
}

TEST(HttpUrl, RefusesWhatIsNotAnHttpUrl) {
    for (const char* url :
         {"", "cp.example.com/api", "ftp://cp.example.com/", "file:///etc/passwd", "http://",
          "https://host:99999/", "gopher://x/", "http://ho st/", "http://a%2Fb.example/",
          "http://a%00b/", "http://[v1.x]/", "http://h:8o/",
          // bytes that are no host name
          "https://relay.agent.exampl\x9d\xd0\x91\x9ets/nats",
          // an international name that has no ASCII form (a label may not begin with a
          // combining mark), and one whose ASCII form is no host name
          "http://\xcc\x81"
          "a.example/",
          "http://a\xef\xbc\x8f"
          "b.example/"}) {
        SCOPED_TRACE(url);
        auto p = parse_url(url);
        ASSERT_FALSE(p);
        EXPECT_EQ(p.error().kind(), ErrorKind::InvalidUrl);
        EXPECT_TRUE(p.error().to_string().starts_with("invalid URL: ")) << p.error().to_string();
    }
}

TEST(HttpUrl, JoinsReferencesAsTheClientFollowsThem) {
    struct Case {
        const char* base;
        const char* ref;
        const char* joined;  // empty: refused
    };
    const Case cases[] = {
        {"http://a/b/c/d?q", "../g", "http://a/b/g"},
        {"http://a/b", "?x=1", "http://a/b?x=1"},
        {"http://a/b", "#f", "http://a/b#f"},
        {"http://a/x", "HTTP://0x7f.1:8080/./p/../q", "http://127.0.0.1:8080/q"},
        {"https://u:p@a/x", "/y", "https://u:p@a/y"},
        {"http://[::1]:81/x", "y", "http://[::1]:81/y"},
        {"http://a/x", "file:///etc/passwd", "file:///etc/passwd"},
        {"http://b\xc3\xbc"
         "cher.example/x",
         "/\xc3\xbc", "http://xn--bcher-kva.example/%C3%BC"},
        {"http://a/x",
         "//b\xc3\xbc"
         "cher.example",
         "http://xn--bcher-kva.example/"},
        {"http://a/x", "http://b c/", ""},
        {"not a url", "/x", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.base) + " + " + c.ref);
        auto j = join_url(c.base, c.ref);
        if (*c.joined == '\0') {
            ASSERT_FALSE(j);
            EXPECT_EQ(j.error().kind(), ErrorKind::InvalidUrl);
        } else {
            ASSERT_TRUE(j) << j.error().to_string();
            EXPECT_EQ(*j, c.joined);
        }
    }
    auto file = parse_url_parts("file:///etc/passwd");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->host, "");
    EXPECT_EQ(file->effective_port, 0);
    EXPECT_EQ(parse_url_parts("wss://r.example/nats")->effective_port, 443);
    EXPECT_EQ(parse_url_parts("x-custom://r.example/")->effective_port, 0);
    EXPECT_EQ(parse_url_parts("http://h/p?a=1&b")->query, "a=1&b");
}

TEST(HttpClient, RefusesBadOptionsAndRequestsBeforeSending) {
    ClientOptions zero;
    zero.timeout = std::chrono::milliseconds(0);
    EXPECT_FALSE(Client::create(zero));
    ClientOptions ua;
    ua.user_agent = "x\r\nInjected: 1";
    EXPECT_FALSE(Client::create(ua));

    auto client = Client::create();
    ASSERT_TRUE(client);
    auto bad_header =
        client->send(Request::get("http://127.0.0.1:1/").with_header("X-A", "b\r\nC: d"));
    ASSERT_FALSE(bad_header);
    EXPECT_EQ(bad_header.error().kind(), ErrorKind::Build);
    auto bad_url = client->send(Request::get("ftp://127.0.0.1/"));
    ASSERT_FALSE(bad_url);
    EXPECT_EQ(bad_url.error().kind(), ErrorKind::InvalidUrl);
    // Nothing from a caller may add a line to the request head.
    auto bad_token = client->send(Request::get("http://127.0.0.1:1/").with_bearer("t\r\nX: 1"));
    ASSERT_FALSE(bad_token);
    EXPECT_EQ(bad_token.error().kind(), ErrorKind::Build);
    EXPECT_EQ(bad_token.error().to_string().find("X: 1"), std::string::npos);
    Request lower = Request::get("http://127.0.0.1:1/");
    lower.method = "GET /x HTTP/1.1\r\n";
    EXPECT_EQ(client->send(lower).error().kind(), ErrorKind::Build);
    ClientOptions pin;
    pin.resolve = {"h:80:127.0.0.1\nx"};
    EXPECT_FALSE(Client::create(pin));
}

TEST(HttpClient, BearerTokensOnlyOverTlsOrToLoopback) {
    const std::pair<const char*, bool> cases[] = {
        {"https://cp.example/x", true},        {"http://127.0.0.1:8080/x", true},
        {"http://127.9.9.9/x", true},          {"http://[::1]/x", true},
        {"http://LOCALHOST/x", true},          {"http://cp.example/x", false},
        {"http://localhost.example/x", false}, {"http://10.0.0.1/x", false},
        {"ws://127.0.0.1/x", false},           {"not a url", false},
    };
    for (const auto& [url, want] : cases) EXPECT_EQ(may_send_token(url), want) << url;
}

TEST(HttpUrl, PathSegmentEncodingKeepsEveryValueInItsSegment) {
    using namespace std::string_literals;
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"agent-1_A~z", "agent-1_A~z"},
        {"a/../../admin/x?y=1#", "a%2F..%2F..%2Fadmin%2Fx%3Fy%3D1%23"},
        {"..", "%2E%2E"},
        {".", "%2E"},
        {"a.b", "a.b"},
        {"a b%", "a%20b%25"},
        {"\n\0\xff"s, "%0A%00%FF"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(encode_path_segment(c.in), c.out) << c.in;
    // Control-plane URLs: the base's trailing "/"s go, every segment is encoded.
    EXPECT_EQ(control_plane_url("https://cp/api/v2//",
                                {"remote", "agents", "ho/../../admin/x?y=1#", "whoami"}),
              "https://cp/api/v2/remote/agents/ho%2F..%2F..%2Fadmin%2Fx%3Fy%3D1%23/whoami");
    EXPECT_EQ(control_plane_url("https://cp//api", {"remote", ".."}),
              "https://cp//api/remote/%2E%2E");
}
