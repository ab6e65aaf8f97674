#include "rmm_netdiscover/discover.hpp"
#include <rmm_base/json.hpp>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include <nlohmann/json.hpp>

#include <rmm_base/http.hpp>
#include <rmm_base/rt/runtime.hpp>
#include <rmm_base/text.hpp>
#include <rmm_base/uuid.hpp>
#include <rmm_common/net.hpp>

namespace rmm_netdiscover {
namespace {

constexpr std::uint32_t kMagicCookie = 0x2112A442;

std::uint16_t be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

TransactionId new_transaction_id() {
    // The first 12 bytes of a fresh version-4 UUID.
    const std::string text = rmm_base::uuid::v4();
    TransactionId id{};
    std::size_t n = 0;
    for (std::size_t i = 0; i + 1 < text.size() && n < id.size(); ++i) {
        if (text[i] == '-') continue;
        const auto hex = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
        id[n++] = static_cast<std::uint8_t>((hex(text[i]) << 4) | hex(text[i + 1]));
        ++i;
    }
    return id;
}

// host:port or [v6]:port; text without a port gives nothing.
std::optional<std::pair<std::string, std::string>> split_host_port(std::string_view server) {
    std::string_view host, port;
    if (!server.empty() && server.front() == '[') {
        const auto close = server.find(']');
        if (close == std::string_view::npos || close + 1 >= server.size() ||
            server[close + 1] != ':')
            return {};
        host = server.substr(1, close - 1);
        port = server.substr(close + 2);
    } else {
        const auto colon = server.rfind(':');
        if (colon == std::string_view::npos) return {};
        host = server.substr(0, colon);
        port = server.substr(colon + 1);
        if (host.find(':') != std::string_view::npos) return {};  // bare IPv6 needs brackets
    }
    if (host.empty() || port.empty() || !rmm_base::text::parse_int<std::uint16_t>(port)) return {};
    return std::pair{std::string(host), std::string(port)};
}

class Socket {
  public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

}  // namespace

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
    const auto ns_total =
        std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    std::int64_t secs = ns_total / 1'000'000'000;
    std::int64_t ns = ns_total % 1'000'000'000;
    if (ns < 0) {
        ns += 1'000'000'000;
        --secs;
    }
    const std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    ::gmtime_r(&tt, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out(buf);
    if (ns != 0) {
        char frac[16];
        if (ns % 1'000'000 == 0)
            std::snprintf(frac, sizeof frac, ".%03lld", static_cast<long long>(ns / 1'000'000));
        else if (ns % 1'000 == 0)
            std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(ns / 1'000));
        else
            std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(ns));
        out += frac;
    }
    return out + "+00:00";
}

std::string whoami_url(std::string_view api_base, std::string_view agent_id) {
    return rmm_base::http::control_plane_url(api_base, {"remote", "agents", agent_id, "whoami"});
}

std::optional<std::string> http_reflect(const rmm_base::http::Client& client,
                                        const std::string& url,
                                        const std::optional<std::string>& bearer_token) {
    const auto parts = rmm_base::http::parse_url(url);
    if (!parts) return std::nullopt;
    auto request = rmm_base::http::Request::get(url);
    if (bearer_token) request.bearer_token = *bearer_token;
    const auto response = client.send(request);
    if (!response || !response->is_success()) return std::nullopt;
    try {
        const auto body = rmm_base::json::parse_bounded(response->body)
                              .value_or(nlohmann::json(nlohmann::json::value_t::discarded));
        if (!body.is_object()) return std::nullopt;
        std::string ip;
        if (const auto it = body.find("ip"); it != body.end()) {
            if (!it->is_string()) return std::nullopt;
            ip = it->get<std::string>();
        }
        if (const auto it = body.find("family"); it != body.end() && !it->is_string())
            return std::nullopt;
        const auto trimmed = rmm_base::text::trim(ip);
        if (trimmed.empty() || trimmed == "unknown") return std::nullopt;
        return std::string(trimmed);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void place(PublicIpInfo& info, std::string_view address, std::string_view method) {
    switch (rmm_common::netclass::ip_family(address)) {
        case rmm_common::netclass::IpFamily::Ipv4:
            info.ipv4 = std::string(address);
            info.source = std::string(method);
            break;
        case rmm_common::netclass::IpFamily::Ipv6:
            info.ipv6 = std::string(address);
            if (info.source == "none") info.source = std::string(method);
            break;
        case rmm_common::netclass::IpFamily::None:
            break;
    }
}

std::optional<std::string> parse_mapped_address(std::span<const std::uint8_t> reply,
                                                const TransactionId& id) {
    const std::size_t n = reply.size();
    if (n < 20 || be16(reply.data()) != 0x0101) return std::nullopt;
    const std::uint32_t cookie = (std::uint32_t{reply[4]} << 24) | (std::uint32_t{reply[5]} << 16) |
                                 (std::uint32_t{reply[6]} << 8) | reply[7];
    if (cookie != kMagicCookie) return std::nullopt;
    if (std::memcmp(reply.data() + 8, id.data(), id.size()) != 0)
        return std::nullopt;  // not our answer
    const std::size_t end = std::min<std::size_t>(n, 20 + be16(reply.data() + 2));
    if (end < 24) return std::nullopt;
    std::array<std::uint8_t, 16> xor_key{};
    xor_key[0] = 0x21, xor_key[1] = 0x12, xor_key[2] = 0xA4, xor_key[3] = 0x42;
    std::memcpy(xor_key.data() + 4, id.data(), id.size());
    std::size_t p = 20;
    for (;;) {
        const std::uint16_t type = be16(reply.data() + p);
        const std::size_t len = be16(reply.data() + p + 2);
        if (p + 4 + len > n) return std::nullopt;
        const std::uint8_t* v = reply.data() + p + 4;
        if ((type == 0x0001 || type == 0x0020) && len >= 4) {
            const bool xored = type == 0x0020;
            char text[INET6_ADDRSTRLEN] = {};
            if (v[1] == 0x01 && len >= 8) {
                std::uint8_t a[4];
                for (int i = 0; i < 4; ++i) a[i] = xored ? v[4 + i] ^ xor_key[i] : v[4 + i];
                if (::inet_ntop(AF_INET, a, text, sizeof text) != nullptr) return std::string(text);
            } else if (v[1] == 0x02 && len >= 20) {
                std::uint8_t a[16];
                for (int i = 0; i < 16; ++i) a[i] = xored ? v[4 + i] ^ xor_key[i] : v[4 + i];
                if (::inet_ntop(AF_INET6, a, text, sizeof text) != nullptr)
                    return std::string(text);
            }
        }
        std::size_t next = p + 4 + len;
        next = (next + 3) & ~std::size_t{3};
        if (next + 4 > end) return std::nullopt;
        p = next;
    }
}

std::optional<std::string> stun_query_blocking(const std::string& server,
                                               std::chrono::milliseconds timeout, Family family,
                                               const rmm_base::TimeSource* time) {
    const auto hp = split_host_port(server);
    if (!hp) return std::nullopt;
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(hp->first.c_str(), hp->second.c_str(), &hints, &res) != 0)
        return std::nullopt;
    const int want = family == Family::Ipv6 ? AF_INET6 : AF_INET;
    sockaddr_storage peer{};
    socklen_t peer_len = 0;
    for (auto* ai = res; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == want) {
            std::memcpy(&peer, ai->ai_addr, ai->ai_addrlen);
            peer_len = ai->ai_addrlen;
            break;
        }
    }
    ::freeaddrinfo(res);
    if (peer_len == 0) return std::nullopt;

    Socket sock(::socket(want, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) return std::nullopt;
    sockaddr_storage local{};
    local.ss_family = static_cast<sa_family_t>(want);
    const socklen_t local_len = want == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&local), local_len) != 0)
        return std::nullopt;
    if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&peer), peer_len) != 0)
        return std::nullopt;

    const TransactionId id = new_transaction_id();
    std::array<std::uint8_t, 20> request{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
    std::memcpy(request.data() + 8, id.data(), id.size());
    if (::send(sock.get(), request.data(), request.size(), 0) !=
        static_cast<ssize_t>(request.size()))
        return std::nullopt;

    // Wait up to the timeout; a datagram that is not our answer is ignored.
    const auto deadline = time->monotonic() + timeout;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::microseconds>(deadline - time->monotonic());
        if (left.count() <= 0) return std::nullopt;
        timeval tv{static_cast<time_t>(left.count() / 1'000'000),
                   static_cast<suseconds_t>(left.count() % 1'000'000)};
        if (::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
            return std::nullopt;
        std::array<std::uint8_t, 512> buf{};
        const ssize_t got = ::recv(sock.get(), buf.data(), buf.size(), 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        auto address = parse_mapped_address(
            std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(got)), id);
        if (address) return address;
    }
}

boost::asio::awaitable<std::optional<std::string>> stun_reflexive(
    std::string server, std::chrono::milliseconds timeout, Family family,
    const rmm_base::TimeSource* time) {
    auto job = [server, timeout, family, time]() -> std::optional<std::string> {
        try {
            return stun_query_blocking(server, timeout, family, time);
        } catch (...) {
            return std::nullopt;
        }
    };
    auto answer = co_await rmm_base::rt::spawn_blocking(job);
    co_return answer;
}

boost::asio::awaitable<PublicIpInfo> discover_public_ip(DiscoverConfig config) {
    PublicIpInfo info;
    info.checked_at = rfc3339_utc(config.time->now());

    rmm_base::http::ClientOptions options;
    options.user_agent = std::string(kUserAgent);
    options.connect_timeout = std::chrono::seconds(4);
    options.timeout = std::chrono::seconds(6);
    options.follow_redirects = false;
    options.max_body_bytes = 64 * 1024;
    auto client = rmm_base::http::Client::create(options);
    if (client) {
        auto reflect = [&]() -> std::pair<std::optional<std::string>, std::optional<std::string>> {
            std::pair<std::optional<std::string>, std::optional<std::string>> out;
            out.first = http_reflect(*client, whoami_url(config.api_base, config.agent_id),
                                     config.bearer_token);
            if (out.first && rmm_common::netclass::is_private_ip(*out.first) && config.offnet_url)
                out.second = http_reflect(*client, *config.offnet_url, std::nullopt);
            return out;
        };
        std::pair<std::optional<std::string>, std::optional<std::string>> answers;
        try {
            answers = co_await rmm_base::rt::spawn_blocking(reflect);
        } catch (...) {
        }
        if (answers.first) {
            place(info, *answers.first, "reflector_http");
            if (rmm_common::netclass::is_private_ip(*answers.first)) {
                info.is_private = true;
                if (answers.second && !rmm_common::netclass::is_private_ip(*answers.second)) {
                    place(info, *answers.second, "reflector_offnet");
                    info.is_private = false;
                }
            }
        }
    }
    if (!info.ipv4) {
        auto v4 = co_await stun_reflexive(config.stun_server, std::chrono::seconds(3), Family::Ipv4,
                                          config.time);
        if (v4 && rmm_common::netclass::ip_family(*v4) == rmm_common::netclass::IpFamily::Ipv4) {
            info.ipv4 = *v4;
            if (info.source == "none") info.source = "stun";
        }
    }
    if (!info.ipv6) {
        auto v6 = co_await stun_reflexive(config.stun_server, std::chrono::seconds(3), Family::Ipv6,
                                          config.time);
        if (v6 && rmm_common::netclass::ip_family(*v6) == rmm_common::netclass::IpFamily::Ipv6) {
            info.ipv6 = *v6;
            if (info.source == "none") info.source = "stun";
        }
    }
    co_return info;
}

}  // namespace rmm_netdiscover
