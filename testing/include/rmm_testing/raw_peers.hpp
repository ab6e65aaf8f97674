// Raw peers for HTTP clients: a listener that gives every connection a thread of its own, the
// answers a well-behaved server never gives (informational heads without end, bytes dribbled
// one at a time), and the proxies an environment may name (an http proxy that tunnels with
// CONNECT, plain or over TLS, and a SOCKS5 proxy).
//
//   rmm_testing::RawPeer peer(rmm_testing::endless_informational());
//   client.send(Request::get(peer.url("/")));   // never gets a final answer
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "rmm_testing/fake_control_plane.hpp"

namespace rmm_testing {

// A listener on 127.0.0.1:0. Each connection is handed to `serve` on a thread of its own and
// closed when `serve` returns. `serve` should return once `stopping` is set (its writes and
// reads also fail then: the destructor shuts every open connection down).
class RawPeer {
  public:
    using Serve = std::function<void(int fd, const std::atomic<bool>& stopping)>;
    explicit RawPeer(Serve serve);
    ~RawPeer();
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:{port}{path}".
    std::string url(std::string_view path) const;
    // Connections accepted so far, and those still open.
    int accepted() const { return accepted_.load(); }
    int open() const { return open_.load(); }

  private:
    void accept_loop();

    Serve serve_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> open_{0};
    mutable std::mutex mu_;
    std::list<int> conns_;
    std::list<std::thread> threads_;
    std::thread acceptor_;
};

// Reads up to the end of a request head (at most 64 KiB); what came.
std::string read_request_head(int fd);
// Writes all of `data`; false once the peer has gone.
bool write_fully(int fd, std::string_view data);

// Reads the request head, then answers "HTTP/1.1 100 Continue" heads, one after another, until
// the client goes.
RawPeer::Serve endless_informational();
// Reads the request head, writes `lead` at once, then `filler` one byte every `pause` until
// the client goes: a head or a body that never ends, at a pace that keeps every read short.
RawPeer::Serve dribble(std::string lead, char filler, std::chrono::milliseconds pause);

// An http proxy: a CONNECT request gets "200 Connection established" and a tunnel to
// 127.0.0.1 at the port asked for, whatever host it names; any other request (the absolute
// form of an http URL) is answered by the proxy itself with 200 and the body "via proxy".
// Over TLS when `tls` is given (an https proxy).
class ConnectProxy {
  public:
    explicit ConnectProxy(std::optional<FakeTls> tls = std::nullopt);
    ~ConnectProxy();
    std::uint16_t port() const;
    // "http://127.0.0.1:{port}", or "https://localhost:{port}" over TLS.
    std::string url() const;
    // The first line of every request the proxy received.
    std::vector<std::string> requests() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A SOCKS5 proxy (RFC 1928; no authentication, or user name and password when `credentials`
// are given). A name asked for is looked up in `names`, name to address (missing: the request
// is refused with reply 4, host unreachable); an address asked for is used as it is when it is
// a loopback one (others: reply 2, not allowed). Then it relays both ways.
class Socks5Proxy {
  public:
    explicit Socks5Proxy(std::map<std::string, std::string> names = {},
                         std::optional<std::pair<std::string, std::string>> credentials = {});
    ~Socks5Proxy();
    std::uint16_t port() const;
    // What every request asked for: "name NAME:PORT" or "address ADDRESS:PORT".
    std::vector<std::string> requests() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace rmm_testing
