#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include <rmm_base/http.hpp>
#include <rmm_base/rt/runtime.hpp>
#include <rmm_testing/fake_control_plane.hpp>

#include "rmm_netdiscover/discover.hpp"

namespace nd = rmm_netdiscover;
using namespace std::chrono_literals;
using rmm_testing::FakeResponse;

namespace {

using Bytes = std::vector<std::uint8_t>;

const nd::TransactionId kId{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// A Binding response: type, declared length (none: the attributes' size), attributes.
Bytes response(std::uint16_t type, const Bytes& attrs, const nd::TransactionId& id = kId,
               std::optional<std::uint16_t> declared = std::nullopt,
               std::uint32_t cookie = 0x2112A442) {
    const std::uint16_t len = declared.value_or(static_cast<std::uint16_t>(attrs.size()));
    Bytes b{static_cast<std::uint8_t>(type >> 8),    static_cast<std::uint8_t>(type),
            static_cast<std::uint8_t>(len >> 8),     static_cast<std::uint8_t>(len),
            static_cast<std::uint8_t>(cookie >> 24), static_cast<std::uint8_t>(cookie >> 16),
            static_cast<std::uint8_t>(cookie >> 8),  static_cast<std::uint8_t>(cookie)};
    for (auto byte : id) b.push_back(byte);
    for (auto byte : attrs) b.push_back(byte);
    return b;
}

Bytes attr(std::uint16_t type, const Bytes& value) {
    Bytes b{static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
            static_cast<std::uint8_t>(value.size() >> 8), static_cast<std::uint8_t>(value.size())};
    for (auto byte : value) b.push_back(byte);
    while (b.size() % 4 != 0) b.push_back(0);
    return b;
}

// A STUN responder on 127.0.0.1 answering each request with the sender's address in an
// XOR-MAPPED-ADDRESS; first with a wrong transaction id when asked to.
class StunResponder {
  public:
    enum class Mode { Good, MismatchOnly, MismatchThenGood };
    explicit StunResponder(Mode mode) : mode_(mode) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // The receive time-out lets serve() see stop_.
        timeval tv{0, 100000};
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
            ADD_FAILURE() << "STUN responder socket: " << std::strerror(errno);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~StunResponder() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::string server() const { return "127.0.0.1:" + std::to_string(port_); }
    int requests() const { return requests_; }

  private:
    void serve() {
        while (!stop_) {
            std::uint8_t buf[512];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const auto n =
                ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n != 20) continue;
            ++requests_;
            nd::TransactionId id;
            std::memcpy(id.data(), buf + 8, 12);
            const std::uint32_t ip = ntohl(from.sin_addr.s_addr) ^ 0x2112A442;
            const Bytes value{0,
                              1,
                              0,
                              0,
                              static_cast<std::uint8_t>(ip >> 24),
                              static_cast<std::uint8_t>(ip >> 16),
                              static_cast<std::uint8_t>(ip >> 8),
                              static_cast<std::uint8_t>(ip)};
            if (mode_ != Mode::Good) {
                auto wrong = id;
                wrong[0] ^= 0xFF;
                const auto bad = response(0x0101, attr(0x0020, value), wrong);
                ::sendto(fd_, bad.data(), bad.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
            }
            if (mode_ != Mode::MismatchOnly) {
                const auto good = response(0x0101, attr(0x0020, value), id);
                ::sendto(fd_, good.data(), good.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
            }
        }
    }
    Mode mode_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

template <class T>
T run(boost::asio::awaitable<T> a) {
    auto rt = rmm_base::rt::Runtime::create({});
    return (*rt)->block_on(std::move(a));
}

}  // namespace

TEST(NetdiscoverStun, ParseMappedAddressTable) {
    const Bytes xor_v4{0, 1, 0, 0, 0xE1, 0xBA, 0xA5, 0x5B};
    Bytes v6(20, 0);
    v6[1] = 2;
    const std::uint8_t key[16] = {0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const std::uint8_t want6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    for (int i = 0; i < 16; ++i) v6[4 + i] = want6[i] ^ key[i];
    nd::TransactionId other = kId;
    other[11] = 0;
    struct Case {
        const char* what;
        Bytes reply;
        std::optional<std::string> want;
    } cases[] = {
        {"xor-mapped IPv4", response(0x0101, attr(0x0020, xor_v4)), "192.168.1.25"},
        {"mapped IPv4", response(0x0101, attr(0x0001, {0, 1, 0, 0, 203, 0, 113, 7})),
         "203.0.113.7"},
        {"xor-mapped IPv6", response(0x0101, attr(0x0020, v6)), "2001:db8::1"},
        {"unknown attribute skipped",
         response(0x0101,
                  [&] {
                      auto a = attr(0x8022, {'x', 'y', 'z'});
                      auto b = attr(0x0020, xor_v4);
                      a.insert(a.end(), b.begin(), b.end());
                      return a;
                  }()),
         "192.168.1.25"},
        {"error response", response(0x0111, attr(0x0020, xor_v4)), std::nullopt},
        {"wrong cookie", response(0x0101, attr(0x0020, xor_v4), kId, std::nullopt, 0x2112A443),
         std::nullopt},
        {"declared length below 4", response(0x0101, attr(0x0020, xor_v4), kId, 3), std::nullopt},
        {"attribute beyond the datagram",
         [&] {
             auto r = response(0x0101, attr(0x0020, xor_v4));
             r.resize(r.size() - 2);
             return r;
         }(),
         std::nullopt},
        {"IPv4 value too short", response(0x0101, attr(0x0020, {0, 1, 0, 0, 1, 2})), std::nullopt},
        {"transaction id mismatch", response(0x0101, attr(0x0020, xor_v4), other), std::nullopt},
        {"too short", Bytes(19, 0), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(nd::parse_mapped_address(c.reply, kId), c.want) << c.what;
}

TEST(NetdiscoverStun, LoopbackResponderAndMismatchedAnswers) {
    {
        StunResponder stun(StunResponder::Mode::Good);
        EXPECT_EQ(nd::stun_query_blocking(stun.server(), 2s, nd::Family::Ipv4), "127.0.0.1");
        // No IPv6 address for an IPv4-only server name.
        EXPECT_EQ(nd::stun_query_blocking(stun.server(), 300ms, nd::Family::Ipv6), std::nullopt);
    }
    {
        StunResponder stun(StunResponder::Mode::MismatchThenGood);
        EXPECT_EQ(nd::stun_query_blocking(stun.server(), 2s, nd::Family::Ipv4), "127.0.0.1");
    }
    {
        StunResponder stun(StunResponder::Mode::MismatchOnly);
        EXPECT_EQ(nd::stun_query_blocking(stun.server(), 300ms, nd::Family::Ipv4), std::nullopt);
        EXPECT_EQ(stun.requests(), 1);  // no retransmission
    }
    EXPECT_EQ(nd::stun_query_blocking("127.0.0.1", 300ms, nd::Family::Ipv4),
              std::nullopt);  // no port
}

TEST(NetdiscoverReflector, WhoamiUrlAndPlace) {
    EXPECT_EQ(nd::whoami_url("https://cp.example/api/v2//", "a1"),
              "https://cp.example/api/v2/remote/agents/a1/whoami");
    EXPECT_EQ(nd::whoami_url("https://cp.example/api/v2", "../x y?"),
              "https://cp.example/api/v2/remote/agents/..%2Fx%20y%3F/whoami");
    EXPECT_EQ(nd::whoami_url("https://cp.example/api/v2", ".."),
              "https://cp.example/api/v2/remote/agents/%2E%2E/whoami");
    nd::PublicIpInfo info;
    nd::place(info, "2001:db8::1", "reflector_http");
    EXPECT_EQ(info.source, "reflector_http");
    nd::place(info, "2001:db8::2", "stun");
    EXPECT_EQ(info.source, "reflector_http");
    EXPECT_EQ(info.ipv6, "2001:db8::2");
    nd::place(info, "198.51.100.9", "reflector_offnet");
    EXPECT_EQ(info.source, "reflector_offnet");
    nd::place(info, "not an address", "stun");
    EXPECT_EQ(info.ipv4, "198.51.100.9");
    EXPECT_EQ(info.source, "reflector_offnet");
    EXPECT_EQ(nd::rfc3339_utc(std::chrono::system_clock::time_point{} + 1500ms),
              "1970-01-01T00:00:01.500+00:00");
    EXPECT_EQ(nd::rfc3339_utc(std::chrono::system_clock::time_point{} + 2s),
              "1970-01-01T00:00:02+00:00");
}

TEST(NetdiscoverReflector, AnswersAndStatuses) {
    rmm_testing::FakeControlPlane cp;
    cp.respond("GET", "/ok",
               FakeResponse::json(200, R"({"ip":" 203.0.113.7 ","family":"ipv4","x":1})"));
    cp.respond("GET", "/nonauthoritative", FakeResponse::json(203, R"({"ip":"203.0.113.8"})"));
    cp.respond("GET", "/missing", FakeResponse::json(404, R"({"ip":"203.0.113.9"})"));
    cp.respond("GET", "/unknown", FakeResponse::json(200, R"({"ip":"  unknown "})"));
    cp.respond("GET", "/blank", FakeResponse::json(200, R"({"ip":"   "})"));
    cp.respond("GET", "/noip", FakeResponse::json(200, R"({"family":"ipv4"})"));
    cp.respond("GET", "/array", FakeResponse::json(200, R"(["203.0.113.7"])"));
    cp.respond("GET", "/redirect", FakeResponse{302, "", "text/plain", {{"Location", "/ok"}}});
    auto client = rmm_base::http::Client::create({});
    ASSERT_TRUE(client);
    const auto base = cp.base_url();
    EXPECT_EQ(nd::http_reflect(*client, base + "/ok", std::string("tok")), "203.0.113.7");
    EXPECT_EQ(cp.requests().back().header("Authorization"), "Bearer tok");
    EXPECT_EQ(nd::http_reflect(*client, base + "/nonauthoritative", std::nullopt), "203.0.113.8");
    for (const char* path : {"/missing", "/unknown", "/blank", "/noip", "/array", "/redirect"})
        EXPECT_EQ(nd::http_reflect(*client, base + path, std::nullopt), std::nullopt) << path;
    EXPECT_EQ(nd::http_reflect(*client, "not a url", std::nullopt), std::nullopt);
}

TEST(NetdiscoverDiscover, OnNetOffNetAndStunOrder) {
    rmm_testing::FakeControlPlane cp;
    StunResponder stun(StunResponder::Mode::Good);
    nd::DiscoverConfig cfg;
    cfg.api_base = cp.base_url() + "/api/v2/";
    cfg.agent_id = "agent 1";
    cfg.stun_server = stun.server();
    cfg.bearer_token = "secret";

    // Public on-net answer: no IPv4 STUN query; the IPv6 one runs and finds nothing.
    cp.respond("GET", "/api/v2/remote/agents/agent%201/whoami",
               FakeResponse::json(200, R"({"ip":"203.0.113.7"})"));
    auto info = run(nd::discover_public_ip(cfg));
    EXPECT_EQ(info.ipv4, "203.0.113.7");
    EXPECT_EQ(info.source, "reflector_http");
    EXPECT_FALSE(info.is_private);
    EXPECT_EQ(info.ipv6, std::nullopt);
    EXPECT_EQ(stun.requests(), 0);
    EXPECT_TRUE(info.checked_at.ends_with("+00:00"));
    EXPECT_EQ(cp.count("GET", "/api/v2/remote/agents/agent%201/whoami"), 1u);

    // Private on-net answer with an off-net reflector giving a public one.
    cp.respond("GET", "/api/v2/remote/agents/agent%201/whoami",
               FakeResponse::json(200, R"({"ip":"10.1.2.3"})"));
    cp.respond("GET", "/offnet", FakeResponse::json(200, R"({"ip":"198.51.100.9"})"));
    cfg.offnet_url = cp.base_url() + "/offnet";
    info = run(nd::discover_public_ip(cfg));
    EXPECT_EQ(info.ipv4, "198.51.100.9");
    EXPECT_EQ(info.source, "reflector_offnet");
    EXPECT_FALSE(info.is_private);
    EXPECT_FALSE(cp.requests().back().header("Authorization").has_value());

    // The off-net one private too: the first answer stays, private.
    cp.respond("GET", "/offnet", FakeResponse::json(200, R"({"ip":"192.168.0.9"})"));
    info = run(nd::discover_public_ip(cfg));
    EXPECT_EQ(info.ipv4, "10.1.2.3");
    EXPECT_EQ(info.source, "reflector_http");
    EXPECT_TRUE(info.is_private);

    // No reflector answer: STUN fills IPv4.
    cp.respond("GET", "/api/v2/remote/agents/agent%201/whoami", FakeResponse::json(500, "{}"));
    info = run(nd::discover_public_ip(cfg));
    EXPECT_EQ(info.ipv4, "127.0.0.1");
    EXPECT_EQ(info.source, "stun");
    EXPECT_FALSE(info.is_private);
    EXPECT_EQ(stun.requests(), 1);

    // A hostile agent id stays one segment of the reflector's path.
    cp.clear_requests();
    cfg.agent_id = "ho/../../admin/x?y=1#";
    cp.respond("GET", "/api/v2/remote/agents/", FakeResponse::json(200, R"({"ip":"203.0.113.8"})"));
    info = run(nd::discover_public_ip(cfg));
    EXPECT_EQ(info.ipv4, "203.0.113.8");
    ASSERT_FALSE(cp.requests().empty());
    EXPECT_EQ(cp.requests()[0].target,
              "/api/v2/remote/agents/ho%2F..%2F..%2Fadmin%2Fx%3Fy%3D1%23/whoami");
}

TEST(NetdiscoverDiscover, AReflectorReplyPast64KiBIsNoAnswer) {
    // A reply is one address; one that runs past 64 KiB is cut and gives no answer instead
    // of being read on until the request's time limit.
    rmm_testing::FakeControlPlane cp;
    nd::DiscoverConfig cfg;
    cfg.api_base = cp.base_url() + "/api/v2";
    cfg.agent_id = "a1";
    cfg.stun_server = "127.0.0.1:1";  // nothing listens: no STUN answer
    const std::string path = "/api/v2/remote/agents/a1/whoami";
    cp.respond("GET", path,
               FakeResponse::json(
                   200, R"({"ip":"203.0.113.7","pad":")" + std::string(64 * 1024, 'x') + "\"}"));
    auto info = run(nd::discover_public_ip(cfg));
    EXPECT_EQ(info.ipv4, std::nullopt);
    EXPECT_EQ(info.source, "none");
    cp.respond("GET", path,
               FakeResponse::json(
                   200, R"({"ip":"203.0.113.7","pad":")" + std::string(60 * 1024, 'x') + "\"}"));
    info = run(nd::discover_public_ip(cfg));
    EXPECT_EQ(info.ipv4, "203.0.113.7");
}
