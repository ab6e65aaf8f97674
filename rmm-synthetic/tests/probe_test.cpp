// The probes against real peers on this host's loopback: the kit's HTTP fake, a closed
// port, this host's processes, and log files in a private directory.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include <rmm_base/rt.hpp>
#include <rmm_testing/fake_control_plane.hpp>

#include "rmm_synthetic/executor.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace rmm_synthetic;
using executor::ProbeOutcome;
using rmm_testing::FakeControlPlane;
using rmm_testing::FakeResponse;
using types::CheckStatus;

struct Fixture {
    std::unique_ptr<rmm_base::rt::Runtime> rt = *rmm_base::rt::Runtime::create({2, 4});
    ProbeOutcome run(types::ParsedCheck check, std::optional<std::uint64_t> offset = std::nullopt,
                     executor::ProbeEnv env = {}) {
        return rt->block_on(executor::run_check(std::move(check), offset, std::move(env)));
    }
};

FakeResponse redirect_to(std::string location, unsigned status = 302) {
    auto r = FakeResponse::text(status, "");
    r.headers = {{"Location", std::move(location)}};
    return r;
}

types::HttpCheck http(std::string url) {
    types::HttpCheck c;
    c.url = std::move(url);
    return c;
}

TEST(HttpProbe, StatusesAndRedirects) {
    Fixture f;
    FakeControlPlane cp;
    const std::string base = cp.base_url();
    for (unsigned s : {200u, 204u, 399u, 404u, 500u})
        cp.respond("GET", "/s" + std::to_string(s), FakeResponse::text(s, s == 204 ? "" : "x"));
    cp.respond("GET", "/chain1", redirect_to(base + "/chain2", 301));
    cp.respond("GET", "/chain2", redirect_to("/s200", 302));  // relative: joined
    cp.respond("GET", "/r1", redirect_to("/r2"));
    cp.respond("GET", "/r2", redirect_to("/r3"));
    cp.respond("GET", "/r3", redirect_to("/r4"));
    cp.respond("GET", "/r4", redirect_to("/s200"));
    cp.respond("GET", "/ftp", redirect_to("ftp://127.0.0.1/file"));
    cp.respond("GET", "/private", redirect_to("http://10.0.0.7/"));

    for (unsigned s : {200u, 204u, 399u}) {
        auto o = f.run(http(base + "/s" + std::to_string(s)));
        EXPECT_EQ(o.status, CheckStatus::Ok) << s << " " << o.detail.value_or("");
        EXPECT_TRUE(o.latency_ms);
        EXPECT_FALSE(o.detail);
    }
    for (unsigned s : {404u, 500u})
        EXPECT_EQ(f.run(http(base + "/s" + std::to_string(s))),
                  ProbeOutcome::fail("status " + std::to_string(s)));
    auto only200 = http(base + "/s204");
    only200.expected_status = {200};
    EXPECT_EQ(f.run(only200), ProbeOutcome::fail("status 204"));

    cp.clear_requests();
    EXPECT_EQ(f.run(http(base + "/chain1")).status, CheckStatus::Ok);
    EXPECT_EQ(cp.count("GET", "/"), 3u);
    for (const auto& r : cp.requests())
        EXPECT_EQ(r.header("user-agent"), "veltrane-agent-server/rmm-synthetic");

    // Four redirects: the fourth 3xx is judged as final (and passes: 302 lies in 200..399).
    cp.clear_requests();
    EXPECT_EQ(f.run(http(base + "/r1")).status, CheckStatus::Ok);
    EXPECT_EQ(cp.count("GET", "/r"), 4u);
    EXPECT_EQ(cp.count("GET", "/s200"), 0u);
    auto no_follow = http(base + "/chain1");
    no_follow.follow_redirects = false;
    no_follow.expected_status = {200};
    EXPECT_EQ(f.run(no_follow), ProbeOutcome::fail("status 301"));

    EXPECT_EQ(f.run(http(base + "/ftp")), ProbeOutcome::error("unsupported scheme: ftp"));
    EXPECT_EQ(f.run(http(base + "/private")),
              ProbeOutcome::error(
                  "blocked target: target resolves to blocked internal address 10.0.0.7"));
}

TEST(HttpProbe, BodyText) {
    Fixture f;
    FakeControlPlane cp;
    cp.respond("GET", "/ok", FakeResponse::text(200, "all ok here"));
    std::string big(1024 * 1024, 'a');
    big.replace(300 * 1024, 6, "NEEDLE");
    cp.respond("GET", "/big", FakeResponse::text(200, big));
    auto c = http(cp.base_url() + "/ok");
    c.must_contain = "OK";
    EXPECT_EQ(f.run(c), ProbeOutcome::fail("body does not contain 'OK'"));
    c.must_contain = "ok";
    EXPECT_EQ(f.run(c).status, CheckStatus::Ok);
    auto b = http(cp.base_url() + "/big");
    b.must_contain = "NEEDLE";
    EXPECT_EQ(f.run(b), ProbeOutcome::fail("body does not contain 'NEEDLE'"));
    b.must_contain = "aaaa";
    EXPECT_EQ(f.run(b).status, CheckStatus::Ok);
}

TEST(HttpProbe, TimeoutsAndRefusals) {
    Fixture f;
    FakeControlPlane cp;
    auto slow = FakeResponse::text(200, "x");
    slow.delay = 2s;
    cp.respond("GET", "/slow", slow);
    auto c = http(cp.base_url() + "/slow");
    c.timeout_ms = 300;
    EXPECT_EQ(f.run(c), ProbeOutcome::fail("timeout after 300ms"));
    auto closed = f.run(http("http://127.0.0.1:1/"));
    EXPECT_EQ(closed.status, CheckStatus::Fail);
    EXPECT_TRUE(closed.detail->starts_with("request failed: ")) << *closed.detail;
    EXPECT_EQ(
        f.run(http("http://[fe80::1]/")),
        ProbeOutcome::error("blocked target: target resolves to blocked internal address fe80::1"));
}

TEST(TcpProbe, OpenAndClosedPorts) {
    Fixture f;
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acc(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const auto open_port = acc.local_endpoint().port();
    auto ok = f.run(types::TcpPortCheck{"127.0.0.1", open_port, 3000});
    EXPECT_EQ(ok.status, CheckStatus::Ok);
    EXPECT_TRUE(ok.latency_ms);
    acc.close();
    EXPECT_EQ(f.run(types::TcpPortCheck{"127.0.0.1", open_port, 3000}),
              ProbeOutcome::fail("connect failed: Connection refused (os error 111)"));
    EXPECT_EQ(f.run(types::TcpPortCheck{"169.254.169.254", 80, 3000}),
              ProbeOutcome::error(
                  "blocked target: target resolves to blocked internal address 169.254.169.254"));
}

TEST(ProcessProbe, CountsCommandLines) {
    Fixture f;
    const fs::path dir = fs::temp_directory_path() / ("synth-proc-" + std::to_string(getpid()));
    fs::remove_all(dir);
    auto proc = [&](const char* pid, std::string comm, std::string cmdline) {
        fs::create_directories(dir / pid);
        std::ofstream(dir / pid / "comm") << comm;
        std::ofstream(dir / pid / "cmdline", std::ios::binary) << cmdline;
    };
    proc("1", "nginx\n", std::string("nginx: master\0-g\0", 17));
    proc("22", "worker\n", std::string("/usr/bin/app\0--bad\xff\xfe\0", 21));
    proc("self", "nginx\n", "nginx");  // not a process id
    // A process whose command line cannot be read (one that ends during the scan fails its
    // read): its entry has the name alone, and the scan goes on.
    fs::create_directories(dir / "33" / "cmdline");
    std::ofstream(dir / "33" / "comm") << "nginx\n";
    executor::ProbeEnv env{.log_dir = "/var/log", .proc_dir = dir};
    EXPECT_EQ(f.run(types::ProcessCheck{"nginx", 3}, std::nullopt, env),
              ProbeOutcome::fail("process not found (matched 2, need 3)"));
    EXPECT_EQ(f.run(types::ProcessCheck{"nginx", 2}, std::nullopt, env).status, CheckStatus::Ok);
    auto ok = f.run(types::ProcessCheck{"nginx", 1}, std::nullopt, env);
    EXPECT_EQ(ok.status, CheckStatus::Ok);
    EXPECT_EQ(ok.latency_ms, 0u);
    // One argument that is not UTF-8 does not hide the process.
    EXPECT_EQ(f.run(types::ProcessCheck{"/usr/bin/app --bad", 1}, std::nullopt, env).status,
              CheckStatus::Ok);
    EXPECT_EQ(f.run(types::ProcessCheck{"worker /usr/bin", 1}, std::nullopt, env).status,
              CheckStatus::Ok);
    fs::remove_all(dir);
    // The real /proc holds this test.
    EXPECT_EQ(f.run(types::ProcessCheck{"rmm_synthetic_probe_test", 1}).status, CheckStatus::Ok);
}

struct LogDir {
    fs::path dir = fs::temp_directory_path() / ("synth-log-" + std::to_string(getpid()));
    LogDir() {
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    ~LogDir() { fs::remove_all(dir); }
    void append(const std::string& name, const std::string& data) {
        std::ofstream(dir / name, std::ios::app | std::ios::binary) << data;
    }
    void write(const std::string& name, const std::string& data) {
        std::ofstream(dir / name, std::ios::trunc | std::ios::binary) << data;
    }
};

TEST(LogProbe, WindowsOverAGrowingFile) {
    Fixture f;
    LogDir d;
    executor::ProbeEnv env{.log_dir = d.dir, .proc_dir = "/proc"};
    const types::LogPatternCheck check{"/var/log/app.log", "ERROR"};
    d.write("app.log", "old ERROR line\n");
    auto first = f.run(check, std::nullopt, env);
    EXPECT_EQ(first.status, CheckStatus::Ok);
    EXPECT_EQ(first.new_log_offset, 15u);
    EXPECT_FALSE(first.latency_ms);

    d.append("app.log", "123456789\n");
    auto next = f.run(check, 15, env);
    EXPECT_EQ(next.status, CheckStatus::Ok);
    EXPECT_EQ(next.new_log_offset, 25u);
    EXPECT_EQ(f.run(check, 25, env).new_log_offset, 25u);

    d.append("app.log", "fine\r\n  an ERROR here  \r\nlater ERROR\n");
    auto hit = f.run(check, 25, env);
    EXPECT_EQ(hit.status, CheckStatus::Fail);
    EXPECT_EQ(hit.detail, "an ERROR here");
    EXPECT_EQ(hit.new_log_offset, fs::file_size(d.dir / "app.log"));

    // Truncated below the stored position: read from 0.
    d.write("app.log", "ERROR again\n");
    auto truncated = f.run(check, 25, env);
    EXPECT_EQ(truncated.detail, "ERROR again");
    EXPECT_EQ(truncated.new_log_offset, 12u);

    // Rotated to a new, larger file: read from the old position on.
    d.write("app.log.new", std::string(12, 'x') + "ERROR rotated\n");
    fs::rename(d.dir / "app.log.new", d.dir / "app.log");
    EXPECT_EQ(f.run(check, 12, env).detail, "ERROR rotated");

    // An empty line matched by the expression: Fail with an empty detail.
    d.write("app.log", "a\n\nb\n");
    auto empty = f.run(types::LogPatternCheck{"/var/log/app.log", "^$"}, 0, env);
    EXPECT_EQ(empty.status, CheckStatus::Fail);
    EXPECT_EQ(empty.detail, "");
    // A window starting inside a multi-byte character.
    d.write("app.log", "\xc3\xa9t\xc3\xa9\n");
    EXPECT_EQ(f.run(types::LogPatternCheck{"/var/log/app.log", "\xef\xbf\xbdt"}, 1, env).status,
              CheckStatus::Fail);
}

TEST(LogProbe, FiveMegabytesInFiveRuns) {
    Fixture f;
    LogDir d;
    executor::ProbeEnv env{.log_dir = d.dir, .proc_dir = "/proc"};
    const types::LogPatternCheck check{"/var/log/big.log", "NEEDLE"};
    d.write("big.log", "");
    std::string chunk(5 * 1024 * 1024, 'x');
    for (std::size_t i = 1023; i < chunk.size(); i += 1024) chunk[i] = '\n';
    chunk.replace(4 * 1024 * 1024 + 10, 6, "NEEDLE");
    d.append("big.log", chunk);
    std::uint64_t pos = 0;
    for (int run = 0; run < 4; ++run) {
        auto o = f.run(check, pos, env);
        EXPECT_EQ(o.status, CheckStatus::Ok) << run;
        EXPECT_EQ(*o.new_log_offset, pos + 1024 * 1024);
        pos = *o.new_log_offset;
    }
    auto last = f.run(check, pos, env);
    EXPECT_EQ(last.status, CheckStatus::Fail);
    EXPECT_EQ(last.new_log_offset, 5u * 1024 * 1024);
}

TEST(LogProbe, FollowsLinksThatStayBelowTheDirectory) {
    Fixture f;
    LogDir d;
    executor::ProbeEnv env{.log_dir = d.dir, .proc_dir = "/proc"};
    d.write("real.log", "x\n");
    fs::create_directories(d.dir / "app");
    d.write("app/current.log", "y\n");
    fs::create_symlink(d.dir / "real.log", d.dir / "absolute.log");
    fs::create_symlink("app/current.log", d.dir / "relative.log");
    fs::create_symlink("../" + d.dir.filename().string() + "/real.log", d.dir / "roundabout.log");
    fs::create_symlink("app", d.dir / "applink");
    for (const char* name :
         {"absolute.log", "relative.log", "roundabout.log", "applink/current.log"}) {
        auto o = f.run(types::LogPatternCheck{std::string("/var/log/") + name, "z"}, 0, env);
        EXPECT_EQ(o.status, CheckStatus::Ok) << name << ": " << o.detail.value_or("");
        EXPECT_EQ(o.new_log_offset, 2u) << name;
    }
    ProbeOutcome hit = ProbeOutcome::fail("x");
    hit.new_log_offset = 2;
    EXPECT_EQ(f.run(types::LogPatternCheck{"/var/log/absolute.log", "x"}, 0, env), hit);

    // Whatever leads out of the directory, or is no regular file, is refused.
    const std::string outside = d.dir.filename().string() + "-outside.log";
    d.write("../" + outside, "z\n");
    fs::create_symlink("/etc/hostname", d.dir / "hostname.log");
    fs::create_symlink("../" + outside, d.dir / "up.log");
    fs::create_symlink("/etc", d.dir / "etc");
    ASSERT_EQ(mkfifo((d.dir / "fifo.log").c_str(), 0600), 0);
    fs::create_symlink(d.dir / "fifo.log", d.dir / "fifolink.log");
    fs::create_directories(d.dir / "sub.log");
    for (const std::string& name :
         std::vector<std::string>{"hostname.log", "up.log", "etc/hostname", "../" + outside,
                                  "fifo.log", "fifolink.log", "sub.log", "missing.log"}) {
        auto o = f.run(types::LogPatternCheck{"/var/log/" + name, "z"}, 0, env);
        EXPECT_EQ(o.status, CheckStatus::Error) << name;
        EXPECT_TRUE(o.detail->starts_with("log open failed: ")) << *o.detail;
        EXPECT_FALSE(o.new_log_offset);
    }
    fs::remove(d.dir.parent_path() / outside);
    auto bad = f.run(types::LogPatternCheck{"/var/log/real.log", "(x"}, 0, env);
    EXPECT_EQ(bad.status, CheckStatus::Error);
    EXPECT_TRUE(bad.detail->starts_with("invalid regex: "));
}

}  // namespace
