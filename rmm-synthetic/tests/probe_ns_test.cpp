// Screened probes in a private network and mount namespace: addresses of every class on the
// namespace's loopback with listeners that no refused check may reach, names from a hosts
// file laid over /etc/hosts, a DROP rule, a proxy setting that must be ignored, and a log
// directory on tmpfs over /var/log. Needs root; the host is never touched.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <rmm_base/rt.hpp>
#include <rmm_testing/fake_control_plane.hpp>
#include <rmm_testing/mount_ns.hpp>
#include <rmm_testing/net_ns.hpp>
#include <rmm_testing/test_pki.hpp>

#include "rmm_synthetic/executor.hpp"
#include "rmm_synthetic/ssrf.hpp"
#include "rmm_synthetic/types.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace rmm_synthetic;
using executor::ProbeOutcome;
using rmm_testing::FakeControlPlane;
using rmm_testing::FakeResponse;
using types::CheckStatus;

constexpr const char* kPublic = "93.184.216.34";

bool sh(const std::string& cmd) {
    return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

// Listeners that count every connection they accept; answering ones reply to a request with
// "200 OK" and the body "ok".
class Listeners {
  public:
    explicit Listeners(bool answering = false) : answering_(answering) {}
    ~Listeners() {
        io_.stop();
        if (thread_.joinable()) thread_.join();
    }
    void listen(const std::string& addr, unsigned short port) {
        auto acc = std::make_shared<asio::ip::tcp::acceptor>(io_);
        asio::ip::tcp::endpoint ep(asio::ip::make_address(addr), port);
        acc->open(ep.protocol());
        acc->set_option(asio::socket_base::reuse_address(true));
        acc->bind(ep);
        acc->listen();
        accept(acc);
        acceptors_.push_back(acc);
    }
    void start() {
        thread_ = std::thread([this] { io_.run(); });
    }
    int accepted() const { return accepted_; }

  private:
    void accept(const std::shared_ptr<asio::ip::tcp::acceptor>& acc) {
        acc->async_accept([this, acc](boost::system::error_code ec, asio::ip::tcp::socket s) {
            if (ec) return;
            ++accepted_;
            if (answering_) answer(std::make_shared<asio::ip::tcp::socket>(std::move(s)));
            accept(acc);
        });
    }
    static void answer(const std::shared_ptr<asio::ip::tcp::socket>& s) {
        auto buf = std::make_shared<asio::streambuf>();
        asio::async_read_until(
            *s, *buf, "\r\n\r\n", [s, buf](boost::system::error_code ec, std::size_t) {
                if (ec) return;
                static const std::string reply =
                    "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
                asio::async_write(*s, asio::buffer(reply),
                                  [s](boost::system::error_code, std::size_t) {});
            });
    }
    bool answering_;
    asio::io_context io_;
    std::vector<std::shared_ptr<asio::ip::tcp::acceptor>> acceptors_;
    std::thread thread_;
    std::atomic<int> accepted_{0};
};

class NamespaceWorld : public ::testing::Test {
  protected:
    void SetUp() override {
        RMM_SKIP_WITHOUT_NAMESPACES();
        if (auto why = rmm_testing::enter_private_netns()) GTEST_SKIP() << *why;
        ASSERT_EQ(unshare(CLONE_NEWNS), 0);
        ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
        for (const char* a : {"10.0.0.7/32", "172.20.0.5/32", "100.64.0.1/32", "93.184.216.34/32"})
            ASSERT_TRUE(sh(std::string("ip addr add ") + a + " dev lo")) << a;
        for (const char* a : {"64:ff9b::a00:1/128", "2002:a00:1::1/128", "fc00::1/128"})
            ASSERT_TRUE(sh(std::string("ip -6 addr add ") + a + " dev lo nodad")) << a;
        work_ = fs::temp_directory_path() / ("synth-ns-" + std::to_string(getpid()));
        fs::create_directories(work_);
        std::ofstream(work_ / "hosts") << "127.0.0.1 localhost\n"
                                          "127.0.0.1 pair.test\n"
                                          "::1 pair.test\n"
                                          "10.0.0.7 private.test\n"
                                          "172.20.0.5 private2.test\n"
                                          "93.184.216.34 mixed.test\n"
                                          "10.0.0.7 mixed.test\n"
                                          "127.0.0.1 local.test\n";
        ASSERT_EQ(mount((work_ / "hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0);
        ASSERT_EQ(rmm_testing::mount_fresh_tmpfs("/var/log", "size=64m"), 0);
        rt_ = *rmm_base::rt::Runtime::create({2, 4});
    }
    void TearDown() override {
        rt_.reset();
        if (!work_.empty()) fs::remove_all(work_);
    }
    ProbeOutcome run(types::ParsedCheck check, std::optional<std::uint64_t> offset = std::nullopt) {
        return rt_->block_on(executor::run_check(std::move(check), offset));
    }
    types::HttpCheck http(std::string url) {
        types::HttpCheck c;
        c.url = std::move(url);
        c.timeout_ms = 2000;
        return c;
    }
    fs::path work_;
    std::unique_ptr<rmm_base::rt::Runtime> rt_;
};

TEST_F(NamespaceWorld, RefusedTargetsAreNeverReached) {
    Listeners private_side;
    const unsigned short port = 18080;
    for (const char* a :
         {"10.0.0.7", "172.20.0.5", "100.64.0.1", "64:ff9b::a00:1", "2002:a00:1::1", "fc00::1"})
        private_side.listen(a, port);
    private_side.start();
    FakeControlPlane cp;
    cp.respond("GET", "/to-private", [&] {
        auto r = FakeResponse::text(302, "");
        r.headers = {{"Location", "http://private.test:" + std::to_string(port) + "/"}};
        return r;
    }());
    cp.respond("GET", "/ok", FakeResponse::text(200, "fine"));

    const std::string p = ":" + std::to_string(port);
    const std::vector<std::pair<std::string, std::string>> http_cases = {
        {"http://10.0.0.7" + p + "/", "target resolves to blocked internal address 10.0.0.7"},
        {"http://[64:ff9b::a00:1]" + p + "/",
         "target resolves to blocked internal address 64:ff9b::a00:1"},
        {"http://[2002:a00:1::1]" + p + "/",
         "target resolves to blocked internal address 2002:a00:1::1"},
        {"http://[fc00::1]" + p + "/", "target resolves to blocked internal address fc00::1"},
        {"http://private.test" + p + "/", "target resolves to blocked internal address 10.0.0.7"},
        {"http://mixed.test" + p + "/", "target resolves to blocked internal address 10.0.0.7"},
        {cp.base_url() + "/to-private", "target resolves to blocked internal address 10.0.0.7"},
    };
    for (const auto& [url, why] : http_cases)
        EXPECT_EQ(run(http(url)), ProbeOutcome::error("blocked target: " + why)) << url;
    const std::vector<std::pair<std::string, std::string>> tcp_cases = {
        {"172.20.0.5", "target resolves to blocked internal address 172.20.0.5"},
        {"100.64.0.1", "target resolves to blocked internal address 100.64.0.1"},
        {"private2.test", "target resolves to blocked internal address 172.20.0.5"},
    };
    for (const auto& [host, why] : tcp_cases)
        EXPECT_EQ(run(types::TcpPortCheck{host, port, 2000}),
                  ProbeOutcome::error("blocked target: " + why))
            << host;
    EXPECT_EQ(private_side.accepted(), 0);

    // The same listeners answer when asked directly (the setup is live).
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address("10.0.0.7"), port}, ec);
    EXPECT_FALSE(ec) << ec.message();
    s.close();
    for (int i = 0; i < 100 && private_side.accepted() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(private_side.accepted(), 1);
}

// A URL's host written as a bracketed IPv6 literal is screened and dialled as the address it
// holds: a public address and the loopback are reached and answer, a refused one never is.
TEST_F(NamespaceWorld, BracketedIpv6HostsAreDialledAsTheirAddress) {
    ASSERT_TRUE(sh("ip -6 addr add 2001:db8::1/128 dev lo nodad"));
    const unsigned short port = 18081;
    const std::string p = ":" + std::to_string(port);
    struct Case {
        const char* addr;
        std::string url;
        std::string refusal;  // the screen's text; empty: the address is reached
    };
    const std::vector<Case> cases{
        {"2001:db8::1", "http://[2001:db8::1]" + p + "/", ""},
        {"::1", "http://[::1]" + p + "/", ""},
        {"fc00::1", "http://[fc00::1]" + p + "/",
         "target resolves to blocked internal address fc00::1"},
    };
    for (const auto& c : cases) {
        Listeners side(/*answering=*/true);
        side.listen(c.addr, port);
        side.start();
        auto check = http(c.url);
        check.must_contain = "ok";
        const auto o = run(check);
        if (c.refusal.empty()) {
            EXPECT_EQ(o.status, CheckStatus::Ok) << c.url << ": " << o.detail.value_or("");
            EXPECT_EQ(side.accepted(), 1) << c.url;
        } else {
            EXPECT_EQ(o, ProbeOutcome::error("blocked target: " + c.refusal)) << c.url;
            EXPECT_EQ(side.accepted(), 0) << c.url;
        }
    }
}

TEST_F(NamespaceWorld, NamesAndLoopbackPairs) {
    auto pair = rt_->block_on(ssrf::resolve_and_screen("pair.test", 80));
    ASSERT_TRUE(pair) << pair.error();
    EXPECT_EQ(pair->size(), 2u);
    auto local = rt_->block_on(ssrf::resolve_and_screen("localhost", 80));
    ASSERT_TRUE(local) << local.error();

    FakeControlPlane cp;
    cp.respond("GET", "/ok", FakeResponse::text(200, "fine"));
    auto ok = run(http("http://local.test:" + std::to_string(cp.port()) + "/ok"));
    EXPECT_EQ(ok.status, CheckStatus::Ok) << ok.detail.value_or("");
    EXPECT_EQ(cp.count("GET", "/ok"), 1u);
}

TEST_F(NamespaceWorld, ProxySettingsAreIgnored) {
    Listeners proxy;
    proxy.listen("127.0.0.1", 18888);
    proxy.start();
    FakeControlPlane cp;
    cp.respond("GET", "/ok", FakeResponse::text(200, "fine"));
    for (const char* var : {"http_proxy", "HTTPS_PROXY", "ALL_PROXY"})
        setenv(var, "http://127.0.0.1:18888", 1);
    unsetenv("no_proxy");
    unsetenv("NO_PROXY");
    auto o = run(http(cp.base_url() + "/ok"));
    for (const char* var : {"http_proxy", "HTTPS_PROXY", "ALL_PROXY"}) unsetenv(var);
    EXPECT_EQ(o.status, CheckStatus::Ok) << o.detail.value_or("");
    EXPECT_EQ(proxy.accepted(), 0);
    EXPECT_EQ(cp.count("GET", "/ok"), 1u);
}

TEST_F(NamespaceWorld, ClosedPortAndDroppedPackets) {
    EXPECT_EQ(run(types::TcpPortCheck{kPublic, 9, 3000}),
              ProbeOutcome::fail("connect failed: Connection refused (os error 111)"));
    if (!sh("iptables -A INPUT -d 93.184.216.34 -p tcp --dport 9 -j DROP"))
        GTEST_SKIP() << "iptables cannot add a rule here";
    EXPECT_EQ(run(types::TcpPortCheck{kPublic, 9, 3000}),
              ProbeOutcome::fail("timeout after 3000ms"));
    auto c = http(std::string("http://") + kPublic + ":9/");
    c.timeout_ms = 500;
    EXPECT_EQ(run(c), ProbeOutcome::fail("timeout after 500ms"));
}

TEST_F(NamespaceWorld, LogProbeOnVarLog) {
    const types::LogPatternCheck check{"/var/log/app.log", "panic"};
    std::ofstream("/var/log/app.log") << "boot\n";
    auto first = run(check);
    EXPECT_EQ(first.new_log_offset, 5u);
    std::ofstream("/var/log/app.log", std::ios::app) << "kernel panic now\n";
    auto hit = run(check, 5);
    EXPECT_EQ(hit.status, CheckStatus::Fail);
    EXPECT_EQ(hit.detail, "kernel panic now");
    // Links within /var/log are followed, written absolute or relative.
    fs::create_symlink("/var/log/app.log", "/var/log/current.log");
    fs::create_symlink("app.log", "/var/log/relative.log");
    for (const char* p : {"/var/log/current.log", "/var/log/relative.log"}) {
        auto o = run(types::LogPatternCheck{p, "panic"}, 5);
        EXPECT_EQ(o.status, CheckStatus::Fail) << p << ": " << o.detail.value_or("");
        EXPECT_EQ(o.detail, "kernel panic now") << p;
        EXPECT_EQ(o.new_log_offset, 22u) << p;
    }
    // A link out of /var/log, a FIFO and a directory are refused.
    fs::create_symlink("/etc/hostname", "/var/log/link.log");
    ASSERT_EQ(mkfifo("/var/log/fifo.log", 0600), 0);
    fs::create_directories("/var/log/dir.log");
    for (const char* p : {"/var/log/link.log", "/var/log/fifo.log", "/var/log/dir.log"}) {
        auto o = run(types::LogPatternCheck{p, "x"}, 0);
        EXPECT_EQ(o.status, CheckStatus::Error) << p;
        EXPECT_TRUE(o.detail->starts_with("log open failed: ")) << *o.detail;
    }
}

}  // namespace

namespace {

// HTTPS against the fake's TLS mode, trusting what is bound over the system CA bundle.
TEST_F(NamespaceWorld, HttpsTrustsTheSystemBundleOnly) {
    const fs::path bundle = "/etc/ssl/certs/ca-certificates.crt";
    if (!fs::exists(bundle)) GTEST_SKIP() << "no system CA bundle";
    const auto pki = rmm_testing::TestPki::create(work_ / "pki");
    const auto foreign = rmm_testing::TestPki::create(work_ / "foreign");
    FakeControlPlane cp(rmm_testing::FakeTls{pki.leaf_chain, pki.leaf_key});
    cp.respond("GET", "/ok", FakeResponse::text(200, "secure fine"));
    ASSERT_TRUE(cp.base_url().starts_with("https://"));

    ASSERT_EQ(mount(pki.root_cert.c_str(), bundle.c_str(), nullptr, MS_BIND, nullptr), 0);
    auto c = http(cp.base_url() + "/ok");
    c.must_contain = "secure";
    auto ok = run(c);
    EXPECT_EQ(ok.status, CheckStatus::Ok) << ok.detail.value_or("");
    auto by_name = http("https://localhost:" + std::to_string(cp.port()) + "/ok");
    EXPECT_EQ(run(by_name).status, CheckStatus::Ok);
    ASSERT_EQ(umount(bundle.c_str()), 0);

    ASSERT_EQ(mount(foreign.root_cert.c_str(), bundle.c_str(), nullptr, MS_BIND, nullptr), 0);
    auto refused = run(c);
    EXPECT_EQ(refused.status, CheckStatus::Fail);
    EXPECT_TRUE(refused.detail->starts_with("request failed: ")) << *refused.detail;
    EXPECT_EQ(cp.count("GET", "/ok"), 2u);
}

}  // namespace
