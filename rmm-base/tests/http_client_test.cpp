// The HTTP client on the wire: against the test kit's fake control plane (plain and TLS with a
// private CA), small raw servers for the answers a framework would not write (chunked,
// informational heads, declared lengths, a tunnelling proxy), the kit's hostile peers and its
// https and SOCKS5 proxies.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <rmm_base/http.hpp>
#include <rmm_base/rt/runtime.hpp>
#include <rmm_base/rt/task.hpp>
#include <rmm_base/rt/timer.hpp>
#include <rmm_testing/fake_control_plane.hpp>
#include <rmm_testing/raw_peers.hpp>
#include <rmm_testing/temp_dir.hpp>
#include <rmm_testing/test_pki.hpp>

using namespace std::chrono_literals;
using namespace rmm_base::http;
using rmm_testing::FakeControlPlane;
using rmm_testing::FakeResponse;
using rmm_testing::FakeTls;

namespace {

Client make_client(ClientOptions o = {}) {
    auto c = Client::create(std::move(o));
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
}

// A listener on 127.0.0.1:0 whose connections are handed, one at a time, to `serve`.
class RawServer {
  public:
    explicit RawServer(std::function<void(int)> serve) : serve_(std::move(serve)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd_, 16), 0);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) return;
                accepted_++;
                serve_(c);
                ::close(c);
            }
        });
    }
    ~RawServer() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }
    std::string url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }
    int accepted() const { return accepted_; }

  private:
    std::function<void(int)> serve_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

// Reads up to the end of a request head.
std::string read_head(int fd) {
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) head += c;
    return head;
}

void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Answers every request with the same raw bytes and closes.
std::function<void(int)> reply_with(std::string raw) {
    return [raw](int fd) {
        read_head(fd);
        write_all(fd, raw);
    };
}

// Scoped proxy variables; every proxy variable the client reads is cleared first.
class ProxyEnv {
  public:
    explicit ProxyEnv(std::vector<std::pair<const char*, std::string>> vars) {
        for (const char* v : kAll) ::unsetenv(v);
        for (const auto& [k, v] : vars) ::setenv(k, v.c_str(), 1);
    }
    ~ProxyEnv() {
        for (const char* v : kAll) ::unsetenv(v);
    }

  private:
    static constexpr const char* kAll[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                           "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
};

// A CONNECT proxy: answers 200 and relays both ways to 127.0.0.1 at the requested port.
std::function<void(int)> connect_proxy(std::vector<std::string>* seen, std::mutex* mu) {
    return [seen, mu](int fd) {
        const std::string head = read_head(fd);
        {
            std::lock_guard lock(*mu);
            seen->push_back(head.substr(0, head.find("\r\n")));
        }
        if (!head.starts_with("CONNECT ")) {
            write_all(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        const auto colon = head.find(':', 8);
        const int port = std::atoi(head.c_str() + colon + 1);
        const int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            write_all(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
            ::close(up);
            return;
        }
        write_all(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
        pollfd p[2] = {{fd, POLLIN, 0}, {up, POLLIN, 0}};
        char buf[16384];
        while (::poll(p, 2, 5000) > 0) {
            bool done = false;
            for (int i = 0; i < 2 && !done; ++i) {
                if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
                const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
                if (n <= 0)
                    done = true;
                else
                    write_all(p[1 - i].fd, std::string_view(buf, static_cast<std::size_t>(n)));
            }
            if (done) break;
        }
        ::close(up);
    };
}

TEST(HttpClientTls, VerifiesTheChainAndTheNameDialled) {
    rmm_testing::TempDir tmp("http-tls");
    auto pki = rmm_testing::TestPki::create(tmp.path() / "pki");
    FakeControlPlane cp(FakeTls{pki.leaf_chain, pki.leaf_key});
    cp.respond("GET", "/ok", FakeResponse::text(200, "secure"));
    const std::string port = std::to_string(cp.port());
    struct Case {
        std::string name;
        std::string url;
        bool with_ca;
        std::vector<std::string> resolve;
        std::optional<ErrorKind> error;
    };
    const Case cases[] = {
        {"name in the certificate", "https://localhost:" + port + "/ok", true, {}, std::nullopt},
        {"address in the certificate", "https://127.0.0.1:" + port + "/ok", true, {}, std::nullopt},
        {"pinned name in the certificate",
         "https://localhost:" + port + "/ok",
         true,
         {"localhost:" + port + ":127.0.0.1"},
         std::nullopt},
        {"pinned name not in the certificate",
         "https://control.invalid:" + port + "/ok",
         true,
         {"control.invalid:" + port + ":127.0.0.1"},
         ErrorKind::Tls},
        {"private CA unknown to the system store",
         "https://localhost:" + port + "/ok",
         false,
         {},
         ErrorKind::Tls},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClientOptions o;
        if (c.with_ca) o.ca_file = pki.root_cert.string();
        o.resolve = c.resolve;
        o.disable_proxy = true;
        auto r = make_client(o).send(Request::get(c.url));
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind(), *c.error) << r.error().to_string();
            EXPECT_TRUE(r.error().to_string().starts_with("TLS failure (https://"))
                << r.error().to_string();
        } else {
            ASSERT_TRUE(r) << r.error().to_string();
            EXPECT_EQ(r->body, "secure");
        }
    }
    // A trust-anchor file that cannot be read is a TLS failure too.
    ClientOptions missing;
    missing.ca_file = (tmp.path() / "none.pem").string();
    auto r = make_client(missing).send(Request::get("https://localhost:" + port + "/ok"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Tls);
}

TEST(HttpClientWire, BodiesMethodsAndAnswersAsSent) {
    FakeControlPlane cp;
    cp.respond("*", "/", FakeResponse::text(200, "answer"));
    rmm_testing::TempDir tmp("http-wire");
    const auto file = tmp.path() / "upload.bin";
    {
        std::ofstream out(file, std::ios::binary);
        out << "skip:" << std::string(200000, 'u');
    }
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::lseek(fd, 5, SEEK_SET), 5);  // sent from the current offset

    Client client = make_client();
    auto put =
        client.send(Request::put_file(cp.base_url() + "/up", fd, 200000, "application/gzip"));
    ::close(fd);
    ASSERT_TRUE(put) << put.error().to_string();
    Request head;
    head.method = "HEAD";
    head.url = cp.base_url() + "/h";
    auto h = client.send(head);
    ASSERT_TRUE(h) << h.error().to_string();
    EXPECT_TRUE(h->body.empty());
    Request patch;
    patch.method = "PATCH";
    patch.url = cp.base_url() + "/p?x=1";
    patch.body = "{}";
    patch.content_type = "application/merge-patch+json";
    ASSERT_TRUE(client.send(patch));

    auto reqs = cp.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].method, "PUT");
    EXPECT_EQ(reqs[0].header("Content-Length"), "200000");
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/gzip");
    EXPECT_EQ(reqs[0].body, std::string(200000, 'u'));
    EXPECT_EQ(reqs[1].method, "HEAD");
    EXPECT_FALSE(reqs[1].header("Content-Length"));
    EXPECT_EQ(reqs[2].method, "PATCH");
    EXPECT_EQ(reqs[2].target, "/p?x=1");
    EXPECT_EQ(reqs[2].body, "{}");
    EXPECT_EQ(reqs[2].header("Content-Type"), "application/merge-patch+json");

    // A file shorter than its stated length fails rather than hanging the server.
    const int empty = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ::lseek(empty, 0, SEEK_END);
    auto short_file =
        client.send(Request::put_file(cp.base_url() + "/up", empty, 10, "application/gzip"));
    ::close(empty);
    ASSERT_FALSE(short_file);
    EXPECT_EQ(short_file.error().kind(), ErrorKind::Transport);
}

TEST(HttpClientWire, RawAnswersParsedAsTheServerFramedThem) {
    struct Case {
        const char* name;
        std::string raw;
        ClientOptions options;
        std::optional<ErrorKind> error;
        long status;
        std::string body;
        bool truncated;
    };
    ClientOptions capped;
    capped.max_body_bytes = 1000;
    ClientOptions prefix;
    prefix.body_read_limit = 4;
    const std::string chunked =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n "
        "world\r\n0\r\n\r\n";
    const Case cases[] = {
        {"chunked", chunked, {}, std::nullopt, 200, "hello world", false},
        {"informational head first",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok",
         {},
         std::nullopt,
         201,
         "ok",
         false},
        {"body up to the close",
         "HTTP/1.1 200 OK\r\n\r\nuntil close",
         {},
         std::nullopt,
         200,
         "until close",
         false},
        {"declared length over the cap refused before the body",
         "HTTP/1.1 200 OK\r\nContent-Length: 5000000\r\n\r\n", capped, ErrorKind::TooLarge, 0, "",
         false},
        {"quiet limit keeps the piece that crossed it", chunked, prefix, std::nullopt, 200, "hello",
         true},
        {"answer cut short",
         "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
         {},
         ErrorKind::Transport,
         0,
         "",
         false},
        {"nothing but a close", "", {}, ErrorKind::Transport, 0, "", false},
        {"a head over 100 KiB",
         "HTTP/1.1 200 OK\r\nX-Big: " + std::string(101 * 1024, 'a') + "\r\n\r\n",
         {},
         ErrorKind::Transport,
         0,
         "",
         false},
        {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", {}, ErrorKind::Transport, 0, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawServer server(reply_with(c.raw));
        auto r = make_client(c.options).send(Request::get(server.url("/x")));
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind(), *c.error) << r.error().to_string();
            continue;
        }
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->body, c.body);
        EXPECT_EQ(r->body_truncated, c.truncated);
    }

    // Headers of the final answer, in arrival order, names as sent, repeats kept.
    RawServer headers(
        reply_with("HTTP/1.1 200 OK\r\nX-B: 2\r\nset-cookie: a=1\r\nX-A:  1 \r\nSet-Cookie: b=2\r\n"
                   "Content-Length: 0\r\n\r\n"));
    auto r = make_client().send(Request::get(headers.url("/")));
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_EQ(r->headers.size(), 5u);
    EXPECT_EQ(r->headers[0].name, "X-B");
    EXPECT_EQ(r->headers[1].name, "set-cookie");
    EXPECT_EQ(r->headers[2].value, "1");
    EXPECT_EQ(r->headers[3].value, "b=2");
    EXPECT_EQ(r->header("SET-COOKIE"), "a=1");

    // A time-out after the head names the head's status. The head goes at once and the rest
    // never comes (the peer holds the connection until it ends, 120 s at most), so the 10 s
    // limit strikes with the head in hand however loaded the machine.
    rmm_testing::RawPeer stalls([](int fd, const std::atomic<bool>& stopping) {
        rmm_testing::read_request_head(fd);
        rmm_testing::write_fully(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 10\r\n\r\nab");
        const auto give_up = std::chrono::steady_clock::now() + 120s;
        while (!stopping && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(10ms);
    });
    ClientOptions limited;
    limited.timeout = 10s;
    auto t = make_client(limited).send(Request::get(stalls.url("/")));
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().kind(), ErrorKind::Timeout);
    EXPECT_EQ(t.error().head_status(), 404);
}

TEST(HttpClientRedirects, FollowedOnlyWhereAllowed) {
    FakeControlPlane cp;
    FakeControlPlane other;  // answers on 127.0.0.1 too; reached as "localhost"
    other.respond("*", "/", FakeResponse::text(200, "elsewhere"));
    auto moved = [](unsigned status, std::string location) {
        FakeResponse r = FakeResponse::text(status, "");
        r.headers.emplace_back("Location", std::move(location));
        return r;
    };
    cp.respond("*", "/see-other", moved(303, "/landed"));
    cp.respond("*", "/loop", moved(302, "/loop"));
    cp.respond("*", "/ftp", moved(301, "ftp://127.0.0.1/x"));
    cp.respond("*", "/away", moved(307, "http://localhost:" + std::to_string(other.port()) + "/y"));
    cp.respond("*", "/v6", moved(302, "http://[::1]:" + std::to_string(other.port()) + "/z"));
    cp.respond("*", "/landed", FakeResponse::text(200, "landed"));

    ClientOptions follow;
    follow.follow_redirects = true;
    follow.max_redirects = 3;
    ClientOptions screened = follow;
    screened.allowed_addresses = std::vector<std::string>{"127.0.0.1"};
    struct Case {
        const char* path;
        ClientOptions options;
        std::optional<ErrorKind> error;
        std::string body;
    };
    const Case cases[] = {
        {"/see-other", follow, std::nullopt, "landed"},
        {"/loop", follow, ErrorKind::Redirect, ""},
        {"/ftp", follow, ErrorKind::Redirect, ""},
        {"/away", follow, std::nullopt, "elsewhere"},
        // Every connection is screened, the redirected ones too.
        {"/v6", screened, ErrorKind::Connect, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = make_client(c.options).send(
            Request::post_json(cp.base_url() + c.path, R"({"a":1})").with_bearer("tok"));
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind(), *c.error) << r.error().to_string();
            EXPECT_TRUE(r.error().to_string().find(cp.base_url() + c.path) != std::string::npos)
                << r.error().to_string();
        } else {
            ASSERT_TRUE(r) << r.error().to_string();
            EXPECT_EQ(r->body, c.body);
        }
    }
    EXPECT_EQ(cp.count("*", "/loop"), 4u);  // the first request and three redirects
    rmm_testing::RecordedRequest landed;
    for (const auto& q : cp.requests())
        if (q.path == "/landed") landed = q;
    ASSERT_EQ(landed.path, "/landed");
    EXPECT_EQ(landed.method, "GET");  // 303: the POST became a GET without its body
    EXPECT_TRUE(landed.body.empty());
    EXPECT_EQ(landed.header("Authorization"), "Bearer tok");
    auto elsewhere = other.requests();
    ASSERT_EQ(elsewhere.size(), 1u);         // the refused address saw nothing
    EXPECT_EQ(elsewhere[0].method, "POST");  // 307 keeps the method and body
    EXPECT_EQ(elsewhere[0].body, R"({"a":1})");
    EXPECT_FALSE(elsewhere[0].header("Authorization"));  // the token stays with its origin

    // A body streamed from a file is not sent twice: a redirect that keeps the method fails.
    cp.respond("PUT", "/put", moved(307, "/landed"));
    rmm_testing::TempDir tmp("http-redirect");
    const auto file = tmp.path() / "body";
    std::ofstream(file) << "abc";
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto put = make_client(follow).send(
        Request::put_file(cp.base_url() + "/put", fd, 3, "application/octet-stream"));
    ::close(fd);
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().kind(), ErrorKind::Transport) << put.error().to_string();
}

TEST(HttpClientProxy, EnvironmentProxiesUnlessSwitchedOffOrExcluded) {
    FakeControlPlane origin;
    origin.respond("GET", "/direct", FakeResponse::text(200, "direct"));
    std::vector<std::string> forwarded;  // heads the http proxy received
    std::mutex forwarded_mu;
    RawServer forward([&](int fd) {  // an http proxy answering the absolute-form request itself
        const std::string head = read_head(fd);
        {
            std::lock_guard lock(forwarded_mu);
            forwarded.push_back(head);
        }
        write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nvia proxy");
    });
    rmm_testing::TempDir tmp("http-proxy");
    auto pki = rmm_testing::TestPki::create(tmp.path() / "pki");
    FakeControlPlane secure(FakeTls{pki.leaf_chain, pki.leaf_key});
    secure.respond("GET", "/tunnelled", FakeResponse::text(200, "tunnelled"));
    std::vector<std::string> seen;
    std::mutex mu;
    RawServer tunnel(connect_proxy(&seen, &mu));

    const std::string http_url = origin.base_url() + "/direct";
    const std::string https_url =
        "https://localhost:" + std::to_string(secure.port()) + "/tunnelled";
    const std::string forward_proxy = "http://127.0.0.1:" + std::to_string(forward.port());
    const std::string tunnel_proxy = "127.0.0.1:" + std::to_string(tunnel.port());  // no scheme
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, std::string>> env;
        bool disable_proxy;
        std::string url;
        std::string body;
    };
    const Case cases[] = {
        {"http through the http proxy",
         {{"http_proxy", forward_proxy}},
         false,
         http_url,
         "via proxy"},
        {"upper-case HTTP_PROXY is not read",
         {{"HTTP_PROXY", forward_proxy}},
         false,
         http_url,
         "direct"},
        {"switched off", {{"http_proxy", forward_proxy}}, true, http_url, "direct"},
        {"excluded by address",
         {{"http_proxy", forward_proxy}, {"no_proxy", "10.0.0.0/8,127.0.0.1"}},
         false,
         http_url,
         "direct"},
        {"excluded by every host",
         {{"all_proxy", forward_proxy}, {"NO_PROXY", "*"}},
         false,
         http_url,
         "direct"},
        {"https through a tunnel", {{"HTTPS_PROXY", tunnel_proxy}}, false, https_url, "tunnelled"},
        {"https excluded by domain",
         {{"https_proxy", tunnel_proxy}, {"no_proxy", ".LOCALHOST"}},
         false,
         https_url,
         "tunnelled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProxyEnv env(c.env);
        ClientOptions o;
        o.ca_file = pki.root_cert.string();
        o.disable_proxy = c.disable_proxy;
        auto r = make_client(o).send(Request::get(c.url).with_bearer("tok"));
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(r->body, c.body);
    }
    {
        std::lock_guard lock(forwarded_mu);
        ASSERT_EQ(forwarded.size(), 1u);
        // The absolute form, with the origin's Host and the bearer token as asked.
        EXPECT_TRUE(forwarded[0].starts_with("GET " + http_url + " HTTP/1.1\r\n")) << forwarded[0];
        EXPECT_NE(
            forwarded[0].find("\r\nHost: 127.0.0.1:" + std::to_string(origin.port()) + "\r\n"),
            std::string::npos);
        EXPECT_NE(forwarded[0].find("\r\nAuthorization: Bearer tok\r\n"), std::string::npos);
    }
    EXPECT_EQ(origin.count("GET", "/direct"), 4u);
    std::lock_guard lock(mu);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], "CONNECT localhost:" + std::to_string(secure.port()) + " HTTP/1.1");
    EXPECT_EQ(secure.count("GET", "/tunnelled"), 2u);

    // A proxy that cannot be reached is a connection failure, as is one of a kind the client
    // does not speak: the request fails rather than going around the proxy.
    for (const std::string& bad :
         {std::string("http://127.0.0.1:1"), std::string("socks5://127.0.0.1:1"),
          std::string("socks4://127.0.0.1:" + std::to_string(forward.port()))}) {
        ProxyEnv env({{"http_proxy", bad}});
        auto r = make_client().send(Request::get(http_url));
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().kind(), ErrorKind::Connect) << r.error().to_string();
    }
    EXPECT_EQ(origin.count("GET", "/direct"), 4u);
    {
        ProxyEnv env({{"http_proxy", std::string("socks4://127.0.0.1:1080")}});
        auto r = make_client().send(Request::get(http_url));
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().to_string().find("unsupported proxy scheme: socks4"), std::string::npos)
            << r.error().to_string();
    }
}

// A task that awaits an exchange and is aborted ends at that wait, and the connection goes
// with it: nothing is left running against the peer.
TEST(HttpClientDeadline, AnAbortedExchangeEndsAndClosesItsConnection) {
    rmm_testing::RawPeer dribbler(rmm_testing::dribble("HTTP/1.1 200 OK\r\nX-Slow: ", 'a', 50ms));
    auto rt = rmm_base::rt::Runtime::create();
    ASSERT_TRUE(rt) << rt.error().to_string();
    ClientOptions o;
    o.timeout = 600s;
    o.disable_proxy = true;
    const Client client = make_client(o);
    auto root = [&]() -> boost::asio::awaitable<bool> {
        auto send = [](const Client* c, std::string url) -> boost::asio::awaitable<void> {
            (void)co_await c->async_send(Request::get(std::move(url)));
        };
        auto task = rmm_base::rt::spawn(co_await boost::asio::this_coro::executor,
                                        send(&client, dribbler.url("/")));
        while (dribbler.accepted() < 1) co_await rmm_base::rt::sleep(10ms);
        task.abort();
        co_return co_await task.join_for(30s);
    };
    EXPECT_TRUE((*rt)->block_on(root()));
    for (int i = 0; i < 500 && dribbler.open() > 0; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(dribbler.open(), 0);
}

// A peer that reads a request, then holds its answer until released: `lead`, written in one
// piece, and nothing after it. It keeps the connection until the client closes it.
class HeldAnswer {
  public:
    HeldAnswer(std::string lead, std::function<void()> on_request)
        : lead_(std::move(lead)),
          on_request_(std::move(on_request)),
          peer_([this](int fd, const std::atomic<bool>&) { serve(fd); }) {}
    ~HeldAnswer() { release(); }
    std::string url(std::string_view path) const { return peer_.url(path); }
    void release() {
        std::lock_guard lock(mu_);
        released_ = true;
        cv_.notify_all();
    }
    // Returns once the whole lead has been written (it then waits, unread, at the client).
    void wait_written() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return written_; });
    }
    // Whether the client closes the connection (given a minute to).
    bool closed_by_client() {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, 60s, [&] { return closed_; });
    }

  private:
    void serve(int fd) {
        rmm_testing::read_request_head(fd);
        on_request_();
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return released_; });
        lock.unlock();
        rmm_testing::write_fully(fd, lead_);
        lock.lock();
        written_ = true;
        cv_.notify_all();
        lock.unlock();
        char c;
        while (::read(fd, &c, 1) > 0) {
        }
        lock.lock();
        closed_ = true;
        cv_.notify_all();
    }

    std::mutex mu_;
    std::condition_variable cv_;
    bool released_ = false;
    bool written_ = false;
    bool closed_ = false;
    std::string lead_;
    std::function<void()> on_request_;
    rmm_testing::RawPeer peer_;  // last: its threads end before the state above goes
};

// An abort lands wherever the exchange is reading: while a read waits on the socket, or
// between two reads of an answer that is still incomplete (one has completed, the next is
// not started yet). Either way the exchange ends at once and closes its connection. The
// event loop runs on this thread, one step at a time, so that the abort lands where asked.
TEST(HttpClientDeadline, AnAbortEndsTheExchangeWhereverItIsReading) {
    // Leads of several reads (512 bytes each at first), none of them complete, all within
    // the limits of a head (8 KiB for a proxy's).
    const std::string pad(4 * 1024, 'a');
    struct Case {
        const char* name;
        std::string lead;
        bool via_proxy;  // the lead is the proxy's answer to CONNECT
    };
    const Case cases[] = {
        {"the head", "HTTP/1.1 200 OK\r\nX-Slow: " + pad, false},
        {"the body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;x=" + pad, false},
        {"the proxy's answer", "HTTP/1.1 200 Connection established\r\nX-Slow: " + pad, true},
    };
    for (const auto& c : cases) {
        for (const bool between_reads : {true, false}) {
            SCOPED_TRACE(std::string(c.name) +
                         (between_reads ? ", between two reads" : ", waiting"));
            ClientOptions o;
            o.timeout = 600s;
            o.disable_proxy = !c.via_proxy;
            const Client client = make_client(o);
            // The loop outlives the peer (which posts to it) and goes before the client (its
            // exchange, when still pending, goes with it).
            boost::asio::io_context ctx(1);
            bool request_read = false;
            HeldAnswer peer(c.lead, [&] { boost::asio::post(ctx, [&] { request_read = true; }); });
            ProxyEnv env(c.via_proxy
                             ? std::vector<std::pair<const char*, std::string>>{{"https_proxy",
                                                                                 peer.url("")}}
                             : std::vector<std::pair<const char*, std::string>>{});
            auto send = [](const Client* cl, std::string url) -> boost::asio::awaitable<void> {
                (void)co_await cl->async_send(Request::get(std::move(url)));
            };
            const std::string url = c.via_proxy ? "https://127.0.0.1:1/" : peer.url("/");
            auto task = rmm_base::rt::spawn(ctx.get_executor(), send(&client, url));
            // Connected and sent; then the answer's first read waits on the socket.
            while (!request_read && ctx.run_one() > 0) {
            }
            ASSERT_TRUE(request_read);
            ctx.poll();
            // The whole lead arrives at once.
            peer.release();
            peer.wait_written();
            if (between_reads) {
                // The waiting read takes 512 bytes; the next finds more at once and its
                // completion is queued: no read is outstanding when the abort lands.
                ctx.run_one();
            } else {
                // The lead is taken, all of it; a read waits for more.
                ctx.poll();
            }
            task.abort();
            ctx.poll();  // all that can run without the peer
            EXPECT_TRUE(task.is_finished());
            if (task.is_finished()) {
                EXPECT_TRUE(peer.closed_by_client());
            }
        }
    }
}

// An https proxy (TLS to the proxy, then CONNECT or the absolute form inside it) and SOCKS5
// proxies (the name looked up here, or left to the proxy), from the environment; and a host
// name outside ASCII, dialled, sent and verified in its ASCII form.
TEST(HttpClientProxy, HttpsAndSocksProxiesAndInternationalNames) {
    rmm_testing::TempDir tmp("http-proxies");
    const std::string idn =
        "b\xc3\xbc"
        "cher.example";  // in its ASCII form:
    const std::string ascii = "xn--bcher-kva.example";
    auto pki = rmm_testing::TestPki::create(tmp.path() / "pki", {"localhost", ascii});
    FakeControlPlane origin;
    origin.respond("GET", "/plain", FakeResponse::text(200, "plain"));
    FakeControlPlane secure(FakeTls{pki.leaf_chain, pki.leaf_key});
    secure.respond("GET", "/secure", FakeResponse::text(200, "secure"));
    rmm_testing::ConnectProxy https_proxy(FakeTls{pki.leaf_chain, pki.leaf_key});
    const std::map<std::string, std::string> names{{ascii, "127.0.0.1"}};
    rmm_testing::Socks5Proxy socks(names);
    rmm_testing::Socks5Proxy socks_auth(names, std::pair<std::string, std::string>{"agent", "p w"});
    const std::string op = std::to_string(origin.port());
    const std::string sp = std::to_string(secure.port());
    const std::string socks_at = "127.0.0.1:" + std::to_string(socks.port());
    const std::string auth_at = "127.0.0.1:" + std::to_string(socks_auth.port());
    // The international name is pinned to loopback for the exchanges that look it up here.
    const std::vector<std::string> pins = {ascii + ":" + op + ":127.0.0.1",
                                           ascii + ":" + sp + ":127.0.0.1"};
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, std::string>> env;
        std::string url;
        std::string body;
        std::string proxy_saw;  // the request line or SOCKS5 request the proxy received
    };
    const Case cases[] = {
        {"https through an https proxy",
         {{"https_proxy", https_proxy.url()}},
         "https://localhost:" + sp + "/secure",
         "secure",
         "CONNECT localhost:" + sp + " HTTP/1.1"},
        {"http through an https proxy",
         {{"http_proxy", https_proxy.url()}},
         "http://127.0.0.1:" + op + "/plain",
         "via proxy",
         "GET http://127.0.0.1:" + op + "/plain HTTP/1.1"},
        {"international name, directly", {}, "http://" + idn + ":" + op + "/plain", "plain", ""},
        {"international name over TLS, directly",
         {},
         "https://" + idn + ":" + sp + "/secure",
         "secure",
         ""},
        {"socks5: the address looked up here",
         {{"all_proxy", "socks5://" + socks_at}},
         "http://" + idn + ":" + op + "/plain",
         "plain",
         "address 127.0.0.1:" + op},
        {"socks5h: the name left to the proxy",
         {{"http_proxy", "socks5h://" + socks_at}},
         "http://" + idn + ":" + op + "/plain",
         "plain",
         "name " + ascii + ":" + op},
        {"socks5h to a TLS origin",
         {{"HTTPS_PROXY", "socks5h://" + socks_at}},
         "https://" + idn + ":" + sp + "/secure",
         "secure",
         "name " + ascii + ":" + sp},
        {"socks5h with credentials",
         {{"https_proxy", "socks5h://agent:p%20w@" + auth_at}},
         "https://" + idn + ":" + sp + "/secure",
         "secure",
         "name " + ascii + ":" + sp},
    };
    std::size_t https_seen = 0, socks_seen = 0, auth_seen = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProxyEnv env(c.env);
        ClientOptions o;
        o.ca_file = pki.root_cert.string();
        o.resolve = pins;
        auto r = make_client(o).send(Request::get(c.url));
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(r->body, c.body);
        // Each proxy saw exactly this request.
        std::string saw;
        if (auto h = https_proxy.requests(); h.size() > https_seen) saw = h[https_seen++];
        if (auto q = socks.requests(); q.size() > socks_seen) saw = q[socks_seen++];
        if (auto q = socks_auth.requests(); q.size() > auth_seen) saw = q[auth_seen++];
        EXPECT_EQ(saw, c.proxy_saw);
    }
    // The origin was named in its ASCII form.
    bool ascii_host = false;
    for (const auto& q : origin.requests())
        ascii_host = ascii_host || q.header("Host") == ascii + ":" + op;
    EXPECT_TRUE(ascii_host);

    // Proxies that refuse: wrong credentials, a name the SOCKS5 proxy cannot reach, an https
    // proxy whose certificate is not trusted.
    struct Refusal {
        const char* name;
        std::pair<const char*, std::string> env;
        std::string url;
        ErrorKind kind;
    };
    const Refusal refusals[] = {
        {"wrong credentials",
         {"http_proxy", "socks5h://agent:nope@" + auth_at},
         "http://" + idn + ":" + op + "/plain",
         ErrorKind::Connect},
        {"unknown name",
         {"http_proxy", "socks5h://" + socks_at},
         "http://unknown.example:" + op + "/plain",
         ErrorKind::Connect},
        {"untrusted https proxy",
         {"https_proxy", https_proxy.url()},
         "https://localhost:" + sp + "/secure",
         ErrorKind::Tls},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.name);
        ProxyEnv env({c.env});
        ClientOptions o;
        if (c.kind != ErrorKind::Tls) o.ca_file = pki.root_cert.string();
        auto r = make_client(o).send(Request::get(c.url));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), c.kind) << r.error().to_string();
        EXPECT_NE(r.error().to_string().find("proxy"), std::string::npos) << r.error().to_string();
    }
}

TEST(HttpClientConnect, NameAndAddressFailuresAreConnectionFailures) {
    ClientOptions o;
    o.disable_proxy = true;
    auto dns = make_client(o).send(Request::get("http://no-such-host.invalid/"));
    ASSERT_FALSE(dns);
    EXPECT_EQ(dns.error().kind(), ErrorKind::Connect);
    EXPECT_TRUE(
        dns.error().to_string().starts_with("connection failed (http://no-such-host.invalid/)"))
        << dns.error().to_string();
    // Error texts name the URL without its user information and query, which may hold secrets.
    auto secret = make_client(o).send(Request::get("http://agent:s3cret@127.0.0.1:1/x?token=t0k"));
    ASSERT_FALSE(secret);
    EXPECT_TRUE(secret.error().to_string().starts_with("connection failed (http://127.0.0.1:1/x)"))
        << secret.error().to_string();
    EXPECT_EQ(secret.error().to_string().find("s3cret"), std::string::npos);
    EXPECT_EQ(secret.error().to_string().find("t0k"), std::string::npos);
    // A pin wins over the name service: the last entry for the name and port.
    FakeControlPlane cp;
    cp.respond("GET", "/", FakeResponse::text(200, "pinned"));
    const std::string port = std::to_string(cp.port());
    o.resolve = {"no-such-host.invalid:" + port + ":[::1]",
                 "+no-such-host.invalid:" + port + ":127.0.0.1"};
    auto pinned = make_client(o).send(Request::get("http://no-such-host.invalid:" + port + "/"));
    ASSERT_TRUE(pinned) << pinned.error().to_string();
    EXPECT_EQ(pinned->body, "pinned");
    o.allowed_addresses = std::vector<std::string>{"::1"};
    auto screened = make_client(o).send(Request::get("http://no-such-host.invalid:" + port + "/"));
    ASSERT_FALSE(screened);
    EXPECT_EQ(screened.error().kind(), ErrorKind::Connect);
    EXPECT_EQ(cp.requests().size(), 1u);
}

// Peers that never give a final answer: each request ends by its own limit, or sooner when the
// peer breaks a rule, whichever exchange it is (an enrollment-like POST with its whole-exchange
// limit, a check-like GET that reads a body prefix through pinned, screened addresses), run on
// the calling thread or on the caller's executor.
TEST(HttpClientDeadline, HostilePeersCannotOutlastTheLimit) {
    using rmm_testing::RawPeer;
    struct Peer {
        const char* name;
        RawPeer::Serve serve;
        std::optional<long> head_status;  // the head that had arrived when the limit struck
    };
    // A "100 Continue" head every 300 ms: far fewer than the bound on them (64) before the limit.
    auto slow_informational = [](int fd, const std::atomic<bool>& stopping) {
        rmm_testing::read_request_head(fd);
        while (!stopping && rmm_testing::write_fully(fd, "HTTP/1.1 100 Continue\r\n\r\n"))
            std::this_thread::sleep_for(300ms);
    };
    const Peer peers[] = {
        {"informational heads, one at a time", slow_informational, std::nullopt},
        {"a head dribbled", rmm_testing::dribble("HTTP/1.1 200 OK\r\nX-Slow: ", 'a', 20ms),
         std::nullopt},
        {"a body dribbled",
         rmm_testing::dribble("HTTP/1.1 200 OK\r\nContent-Length: 500000\r\n\r\n", 'x', 20ms), 200},
        {"a chunked body dribbled",
         rmm_testing::dribble("HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "80000\r\n",
                              'x', 20ms),
         404},
    };
    // Each exchange has a 10 s limit: the peer's first bytes, sent at once, arrive within it
    // however loaded the machine. Every exchange runs at the same time (the blocking ones on
    // threads of their own, the others on the runtime), so the limits run out together.
    struct Exchange {
        std::string name;
        const Peer* peer;
        Client client;
        Request request;
        bool async;
        std::optional<tl::expected<Response, HttpError>> result;
        std::chrono::steady_clock::duration took{};
    };
    std::vector<std::unique_ptr<RawPeer>> servers;
    std::vector<std::unique_ptr<Exchange>> exchanges;
    for (const Peer& peer : peers) {
        auto& server = *servers.emplace_back(std::make_unique<RawPeer>(peer.serve));
        const std::string port = std::to_string(server.port());
        ClientOptions enrollment;
        enrollment.timeout = 10s;
        enrollment.user_agent = "veltrane-agent-server/1.0";
        ClientOptions check;
        check.timeout = 10s;
        check.disable_proxy = true;
        check.body_read_limit = 262143;
        check.resolve = {"target.example:" + port + ":127.0.0.1"};
        check.allowed_addresses = std::vector<std::string>{"127.0.0.1"};
        struct Call {
            const char* name;
            ClientOptions options;
            Request request;
        };
        const Call calls[] = {
            {"enrollment", enrollment, Request::post_json(server.url("/enroll"), "{}")},
            {"check", check, Request::get("http://target.example:" + port + "/health")},
        };
        for (const auto& call : calls)
            for (const bool async : {false, true})
                exchanges.push_back(std::make_unique<Exchange>(
                    Exchange{std::string(peer.name) + ", " + call.name + (async ? ", async" : ""),
                             &peer, make_client(call.options), call.request, async}));
    }
    auto rt = rmm_base::rt::Runtime::create();
    ASSERT_TRUE(rt) << rt.error().to_string();
    std::vector<std::thread> blocking;
    for (auto& e : exchanges)
        if (!e->async)
            blocking.emplace_back([x = e.get()] {
                const auto start = std::chrono::steady_clock::now();
                x->result = x->client.send(x->request);
                x->took = std::chrono::steady_clock::now() - start;
            });
    (*rt)->block_on([&]() -> boost::asio::awaitable<void> {
        const auto ex = co_await boost::asio::this_coro::executor;
        std::vector<rmm_base::rt::TaskHandle<void>> tasks;
        for (auto& e : exchanges) {
            if (!e->async) continue;
            tasks.push_back(
                rmm_base::rt::spawn(ex, [](Exchange* x) -> boost::asio::awaitable<void> {
                    const auto start = std::chrono::steady_clock::now();
                    x->result = co_await x->client.async_send(x->request);
                    x->took = std::chrono::steady_clock::now() - start;
                }(e.get())));
        }
        for (auto& task : tasks) (void)co_await task.join();
    }());
    for (auto& t : blocking) t.join();
    for (const auto& e : exchanges) {
        SCOPED_TRACE(e->name);
        ASSERT_TRUE(e->result.has_value());
        const auto& r = *e->result;
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::Timeout) << r.error().to_string();
        EXPECT_EQ(r.error().head_status(), e->peer->head_status);
        // 10 s limit; a wide margin for a loaded machine, far below "never".
        EXPECT_LT(e->took, 60s);
    }

    // A stream of informational heads as fast as the peer can write is refused once it has
    // sent more than a bounded number, long before the limit.
    RawPeer endless(rmm_testing::endless_informational());
    ClientOptions patient;
    patient.timeout = 60s;
    auto r = make_client(patient).send(Request::get(endless.url("/")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Transport);
    EXPECT_NE(r.error().to_string().find("more than 64 informational answers"), std::string::npos)
        << r.error().to_string();
}

boost::asio::awaitable<void> blocking_send(const Client* client, std::string url,
                                           std::atomic<int>* failed) {
    auto job = [client, url] { return client->send(Request::get(url)); };
    auto r = co_await rmm_base::rt::spawn_blocking(job);
    if (!r) ++*failed;
}

// Forty hostile exchanges at once: on the caller's executor they hold no thread of the blocking
// pool, which serves other work while they wait; on the pool itself (as a blocking call) each
// still ends by its limit, and every connection is closed.
TEST(HttpClientDeadline, ManyHostilePeersLeaveTheBlockingPoolFree) {
    using rmm_testing::RawPeer;
    RawPeer dribbler(rmm_testing::dribble("HTTP/1.1 200 OK\r\nX-Slow: ", 'a', 50ms));
    RawPeer endless(rmm_testing::endless_informational());
    auto rt = rmm_base::rt::Runtime::create({.worker_threads = 2, .blocking_threads = 8});
    ASSERT_TRUE(rt) << rt.error().to_string();
    constexpr int kHostile = 40;
    ClientOptions o;
    o.timeout = 6s;
    o.disable_proxy = true;
    const Client client = make_client(o);

    std::atomic<int> ended{0};
    std::atomic<int> timeouts{0};
    auto hostile = [&](std::string url) -> boost::asio::awaitable<void> {
        auto r = co_await client.async_send(Request::get(std::move(url)));
        if (!r && r.error().is_timeout()) ++timeouts;
        ++ended;
    };
    auto root = [&]() -> boost::asio::awaitable<int> {
        const auto ex = co_await boost::asio::this_coro::executor;
        std::vector<rmm_base::rt::TaskHandle<void>> tasks;
        for (int i = 0; i < kHostile; ++i)
            tasks.push_back(rmm_base::rt::spawn(ex, hostile(dribbler.url("/"))));
        // Wait until every hostile exchange is connected, then use the pool.
        while (dribbler.accepted() < kHostile) co_await rmm_base::rt::sleep(10ms);
        int ended_when_served = -1;
        for (int i = 0; i < 16; ++i) {
            auto job = [&ended] { return ended.load(); };
            ended_when_served = co_await rmm_base::rt::spawn_blocking(job);
        }
        for (auto& t : tasks) (void)co_await t.join();
        co_return ended_when_served;
    };
    const int ended_when_served = (*rt)->block_on(root());
    // The pool served sixteen jobs on its eight threads before any hostile exchange ended.
    EXPECT_EQ(ended_when_served, 0);
    EXPECT_EQ(ended.load(), kHostile);
    EXPECT_EQ(timeouts.load(), kHostile);

    // The same forty as blocking calls on the pool, half against each peer.
    ClientOptions quick = o;
    quick.timeout = 1s;
    const Client blocking_client = make_client(quick);
    std::atomic<int> blocking_ended{0};
    auto blocking_root = [&]() -> boost::asio::awaitable<void> {
        const auto ex = co_await boost::asio::this_coro::executor;
        std::vector<rmm_base::rt::TaskHandle<void>> tasks;
        for (int i = 0; i < kHostile; ++i)
            tasks.push_back(rmm_base::rt::spawn(
                ex, blocking_send(&blocking_client, (i % 2 ? dribbler : endless).url("/"),
                                  &blocking_ended)));
        for (auto& t : tasks) (void)co_await t.join();
    };
    const auto start = std::chrono::steady_clock::now();
    (*rt)->block_on(blocking_root());
    EXPECT_EQ(blocking_ended.load(), kHostile);
    // Twenty limits of 1 s on eight threads, with a wide margin.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 120s);
    // The client closed every connection it opened.
    for (int i = 0; i < 500 && (dribbler.open() > 0 || endless.open() > 0); ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(dribbler.open(), 0);
    EXPECT_EQ(endless.open(), 0);
}

}  // namespace
