#include "rmm_testing/raw_peers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace rmm_testing {

namespace {

int listen_loopback(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

// A connection to `address` (IPv4 or IPv6 text) and `port`; -1 when it fails.
int dial(const std::string& address, std::uint16_t port) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    int family = AF_INET;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        len = sizeof *v4;
    } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        family = AF_INET6;
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        len = sizeof *v6;
    } else {
        return -1;
    }
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool read_exactly(int fd, void* out, std::size_t n) {
    auto* p = static_cast<char*>(out);
    while (n > 0) {
        const ssize_t got = ::read(fd, p, n);
        if (got <= 0) return false;
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

// One side of a relay: a plain descriptor, or a TLS session over one.
struct End {
    int fd = -1;
    SSL* ssl = nullptr;
    // Bytes the TLS layer holds already (poll does not see them).
    bool pending() const { return ssl != nullptr && SSL_pending(ssl) > 0; }
    ssize_t read(char* buf, std::size_t n) const {
        if (ssl == nullptr) return ::read(fd, buf, n);
        const int got = SSL_read(ssl, buf, static_cast<int>(n));
        return got > 0 ? got : -1;
    }
    bool write(std::string_view data) const {
        if (ssl == nullptr) return write_fully(fd, data);
        while (!data.empty()) {
            const int n = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
};

// Copies both ways until either side closes or `stopping` is set.
void relay(const End& a, const End& b, const std::atomic<bool>& stopping) {
    std::array<char, 16384> buf{};
    while (!stopping) {
        const End* ready = nullptr;
        if (a.pending()) ready = &a;
        if (ready == nullptr) {
            pollfd p[2] = {{a.fd, POLLIN, 0}, {b.fd, POLLIN, 0}};
            const int n = ::poll(p, 2, 200);
            if (n < 0) return;
            if (n == 0) continue;
            ready = (p[0].revents != 0) ? &a : &b;
        }
        const End& to = (ready == &a) ? b : a;
        const ssize_t got = ready->read(buf.data(), buf.size());
        if (got <= 0) return;
        if (!to.write(std::string_view(buf.data(), static_cast<std::size_t>(got)))) return;
    }
}

std::string line_of(const std::string& head) {
    return head.substr(0, head.find("\r\n"));
}

}  // namespace

// --- RawPeer ---------------------------------------------------------------------------------

RawPeer::RawPeer(Serve serve) : serve_(std::move(serve)) {
    fd_ = listen_loopback(port_);
    acceptor_ = std::thread([this] { accept_loop(); });
}

void RawPeer::accept_loop() {
    for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        std::lock_guard lock(mu_);
        if (stopping_) {
            ::close(c);
            return;
        }
        ++accepted_;
        ++open_;
        auto where = conns_.insert(conns_.end(), c);
        threads_.emplace_back([this, c, where] {
            serve_(c, stopping_);
            std::lock_guard lk(mu_);
            ::close(c);
            conns_.erase(where);
            --open_;
        });
    }
}

RawPeer::~RawPeer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    {
        std::lock_guard lock(mu_);
        for (const int c : conns_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
    ::close(fd_);
}

std::string RawPeer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::string read_request_head(int fd) {
    std::string head;
    char c;
    while (head.size() < 64 * 1024 && head.find("\r\n\r\n") == std::string::npos &&
           ::read(fd, &c, 1) == 1)
        head += c;
    return head;
}

bool write_fully(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

RawPeer::Serve endless_informational() {
    return [](int fd, const std::atomic<bool>& stopping) {
        read_request_head(fd);
        std::string burst;
        for (int i = 0; i < 64; ++i) burst += "HTTP/1.1 100 Continue\r\n\r\n";
        while (!stopping && write_fully(fd, burst)) {
        }
    };
}

RawPeer::Serve dribble(std::string lead, char filler, std::chrono::milliseconds pause) {
    return [lead = std::move(lead), filler, pause](int fd, const std::atomic<bool>& stopping) {
        read_request_head(fd);
        if (!write_fully(fd, lead)) return;
        while (!stopping && write_fully(fd, std::string_view(&filler, 1)))
            std::this_thread::sleep_for(pause);
    };
}

// --- ConnectProxy ----------------------------------------------------------------------------

struct ConnectProxy::Impl {
    SSL_CTX* ctx = nullptr;
    mutable std::mutex mu;
    std::vector<std::string> requests;
    std::unique_ptr<RawPeer> peer;

    void serve(int fd, const std::atomic<bool>& stopping) {
        End client{fd, nullptr};
        if (ctx != nullptr) {
            client.ssl = SSL_new(ctx);
            SSL_set_fd(client.ssl, fd);
            if (SSL_accept(client.ssl) != 1) {
                SSL_free(client.ssl);
                return;
            }
        }
        // The request head, read a byte at a time so nothing past it is taken.
        std::string head;
        char c;
        while (head.size() < 64 * 1024 && head.find("\r\n\r\n") == std::string::npos &&
               client.read(&c, 1) == 1)
            head += c;
        {
            std::lock_guard lock(mu);
            requests.push_back(line_of(head));
        }
        if (!head.starts_with("CONNECT ")) {
            client.write(
                "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\nvia proxy");
        } else {
            const auto space = head.find(' ', 8);
            const std::string authority = head.substr(8, space - 8);
            const auto colon = authority.rfind(':');
            const int port = std::atoi(authority.c_str() + colon + 1);
            const int up = dial("127.0.0.1", static_cast<std::uint16_t>(port));
            if (up < 0) {
                client.write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
            } else {
                client.write("HTTP/1.1 200 Connection established\r\n\r\n");
                relay(client, End{up, nullptr}, stopping);
                ::close(up);
            }
        }
        if (client.ssl != nullptr) {
            SSL_shutdown(client.ssl);
            SSL_free(client.ssl);
        }
    }
};

ConnectProxy::ConnectProxy(std::optional<FakeTls> tls) : impl_(std::make_unique<Impl>()) {
    if (tls) {
        impl_->ctx = SSL_CTX_new(TLS_server_method());
        if (impl_->ctx == nullptr ||
            SSL_CTX_use_certificate_chain_file(impl_->ctx, tls->cert_chain.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(impl_->ctx, tls->private_key.c_str(), SSL_FILETYPE_PEM) !=
                1)
            throw std::runtime_error("cannot load the proxy's certificate");
    }
    Impl* impl = impl_.get();
    impl_->peer = std::make_unique<RawPeer>(
        [impl](int fd, const std::atomic<bool>& stopping) { impl->serve(fd, stopping); });
}

ConnectProxy::~ConnectProxy() {
    impl_->peer.reset();
    if (impl_->ctx != nullptr) SSL_CTX_free(impl_->ctx);
}

std::uint16_t ConnectProxy::port() const {
    return impl_->peer->port();
}

std::string ConnectProxy::url() const {
    return (impl_->ctx != nullptr ? "https://localhost:" : "http://127.0.0.1:") +
           std::to_string(port());
}

std::vector<std::string> ConnectProxy::requests() const {
    std::lock_guard lock(impl_->mu);
    return impl_->requests;
}

// --- Socks5Proxy -----------------------------------------------------------------------------

struct Socks5Proxy::Impl {
    std::map<std::string, std::string> names;
    std::optional<std::pair<std::string, std::string>> credentials;
    mutable std::mutex mu;
    std::vector<std::string> requests;
    std::unique_ptr<RawPeer> peer;

    void serve(int fd, const std::atomic<bool>& stopping) {
        unsigned char hello[2];
        if (!read_exactly(fd, hello, 2) || hello[0] != 0x05) return;
        std::string methods(hello[1], '\0');
        if (!read_exactly(fd, methods.data(), methods.size())) return;
        const char wanted = credentials ? '\x02' : '\x00';
        if (methods.find(wanted) == std::string::npos) {
            write_fully(fd, std::string("\x05\xff", 2));
            return;
        }
        write_fully(fd, std::string{'\x05', wanted});
        if (credentials) {
            unsigned char ver_len[2];
            if (!read_exactly(fd, ver_len, 2)) return;
            std::string user(ver_len[1], '\0');
            unsigned char plen = 0;
            if (!read_exactly(fd, user.data(), user.size()) || !read_exactly(fd, &plen, 1)) return;
            std::string password(plen, '\0');
            if (!read_exactly(fd, password.data(), password.size())) return;
            const bool ok = user == credentials->first && password == credentials->second;
            write_fully(fd, std::string{'\x01', ok ? '\x00' : '\x01'});
            if (!ok) return;
        }
        unsigned char ask[4];
        if (!read_exactly(fd, ask, 4) || ask[0] != 0x05 || ask[1] != 0x01) return;
        std::string what;
        std::string address;
        if (ask[3] == 0x01 || ask[3] == 0x04) {
            unsigned char raw[16];
            const bool v4 = ask[3] == 0x01;
            if (!read_exactly(fd, raw, v4 ? 4 : 16)) return;
            char text[INET6_ADDRSTRLEN] = {0};
            ::inet_ntop(v4 ? AF_INET : AF_INET6, raw, text, sizeof text);
            address = text;
            what = "address " + address;
        } else if (ask[3] == 0x03) {
            unsigned char len = 0;
            if (!read_exactly(fd, &len, 1)) return;
            std::string name(len, '\0');
            if (!read_exactly(fd, name.data(), name.size())) return;
            what = "name " + name;
            if (auto it = names.find(name); it != names.end()) address = it->second;
        } else {
            return;
        }
        unsigned char port_bytes[2];
        if (!read_exactly(fd, port_bytes, 2)) return;
        const auto port = static_cast<std::uint16_t>((port_bytes[0] << 8) | port_bytes[1]);
        {
            std::lock_guard lock(mu);
            requests.push_back(what + ":" + std::to_string(port));
        }
        auto answer = [fd](char rep) {
            write_fully(fd, std::string{'\x05', rep, '\x00', '\x01', '\x7f', '\x00', '\x00', '\x01',
                                        '\x00', '\x00'});
        };
        if (address.empty()) return answer('\x04');
        const bool loopback = address.starts_with("127.") || address == "::1";
        if (!loopback) return answer('\x02');
        const int up = dial(address, port);
        if (up < 0) return answer('\x05');
        answer('\x00');
        relay(End{fd, nullptr}, End{up, nullptr}, stopping);
        ::close(up);
    }
};

Socks5Proxy::Socks5Proxy(std::map<std::string, std::string> names,
                         std::optional<std::pair<std::string, std::string>> credentials)
    : impl_(std::make_unique<Impl>()) {
    impl_->names = std::move(names);
    impl_->credentials = std::move(credentials);
    Impl* impl = impl_.get();
    impl_->peer = std::make_unique<RawPeer>(
        [impl](int fd, const std::atomic<bool>& stopping) { impl->serve(fd, stopping); });
}

Socks5Proxy::~Socks5Proxy() {
    impl_->peer.reset();
}

std::uint16_t Socks5Proxy::port() const {
    return impl_->peer->port();
}

std::vector<std::string> Socks5Proxy::requests() const {
    std::lock_guard lock(impl_->mu);
    return impl_->requests;
}

}  // namespace rmm_testing
