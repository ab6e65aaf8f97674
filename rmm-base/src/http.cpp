#include "rmm_base/http.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace rmm_base::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return lower(x) == lower(y); });
}

std::string lowered(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = lower(c);
    return out;
}

std::string_view kind_text(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::InvalidUrl:
            return "invalid URL";
        case ErrorKind::Build:
            return "request setup failed";
        case ErrorKind::Connect:
            return "connection failed";
        case ErrorKind::Timeout:
            return "request timed out";
        case ErrorKind::Tls:
            return "TLS failure";
        case ErrorKind::Redirect:
            return "redirect refused";
        case ErrorKind::TooLarge:
            return "response too large";
        case ErrorKind::Transport:
            return "request failed";
    }
    return "request failed";
}

std::string bracketed(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// The URL as shown in error texts: without user information and query (either may hold a
// credential).
std::string display_url(std::string_view url) {
    auto parts = parse_url(url);
    if (!parts) return "<invalid URL>";
    std::string out = parts->scheme + "://" + bracketed(parts->host);
    if (parts->port) out += ":" + std::to_string(*parts->port);
    out += parts->path;
    return out;
}

HttpError make_error(ErrorKind kind, std::string_view url, std::string_view detail) {
    std::string msg(kind_text(kind));
    msg += " (";
    msg += display_url(url);
    msg += ")";
    if (!detail.empty()) {
        msg += ": ";
        msg += detail;
    }
    return HttpError(kind, std::move(msg));
}

// Why an exchange ended without a response.
struct Failure {
    ErrorKind kind;
    std::string detail;
    std::optional<long> head_status;
};

template <class T>
using Result = tl::expected<T, Failure>;

tl::unexpected<Failure> fail(ErrorKind kind, std::string detail) {
    return tl::unexpected(Failure{kind, std::move(detail), std::nullopt});
}

// A "HOST:PORT:ADDRESS[,ADDRESS...]" pin (a leading "+" is allowed; "-HOST:PORT" removes
// nothing here and is skipped).
struct Pin {
    std::string host;
    std::uint16_t port = 0;
    std::vector<asio::ip::address> addresses;
};

std::vector<Pin> parse_pins(const std::vector<std::string>& entries) {
    std::vector<Pin> pins;
    for (std::string_view e : entries) {
        if (e.starts_with('-')) continue;
        if (e.starts_with('+')) e.remove_prefix(1);
        const auto c1 = e.find(':');
        if (c1 == std::string_view::npos) continue;
        const auto c2 = e.find(':', c1 + 1);
        if (c2 == std::string_view::npos) continue;
        Pin pin;
        pin.host = lowered(e.substr(0, c1));
        const std::string port(e.substr(c1 + 1, c2 - c1 - 1));
        if (port.empty() || port.size() > 5 ||
            port.find_first_not_of("0123456789") != std::string::npos || std::stoul(port) > 65535)
            continue;
        pin.port = static_cast<std::uint16_t>(std::stoul(port));
        std::string_view rest = e.substr(c2 + 1);
        while (!rest.empty()) {
            const auto comma = rest.find(',');
            std::string_view a = rest.substr(0, comma);
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            if (a.size() >= 2 && a.front() == '[' && a.back() == ']') a = a.substr(1, a.size() - 2);
            boost::system::error_code ec;
            auto addr = asio::ip::make_address(std::string(a), ec);
            if (!ec) pin.addresses.push_back(addr);
        }
        if (!pin.addresses.empty()) pins.push_back(std::move(pin));
    }
    return pins;
}

// The proxy the environment names for `target`, unless switched off or excluded by no_proxy.
struct Proxy {
    UrlParts parts;
    std::optional<std::string> authorization;  // "Basic ..." when the proxy URL has credentials
};

const char* env(const char* name) {
    const char* v = std::getenv(name);
    return (v != nullptr && *v != '\0') ? v : nullptr;
}

// Whether `host` is excluded by a no_proxy list: "*" excludes every host; each other entry
// excludes that name and its subdomains (a leading "." is ignored), or that address, or the
// addresses of a "ADDRESS/BITS" range.
bool no_proxy_matches(std::string_view list, std::string host) {
    while (!host.empty() && host.back() == '.') host.pop_back();
    host = lowered(host);
    boost::system::error_code ec;
    const auto host_addr = asio::ip::make_address(host, ec);
    const bool host_is_ip = !ec;
    std::size_t i = 0;
    while (i < list.size()) {
        const auto end = list.find_first_of(", \t", i);
        std::string entry(
            list.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
        i = end == std::string_view::npos ? list.size() : end + 1;
        if (entry.empty()) continue;
        if (entry == "*") return true;
        if (host_is_ip) {
            if (entry.size() >= 2 && entry.front() == '[' && entry.back() == ']')
                entry = entry.substr(1, entry.size() - 2);
            const auto slash = entry.find('/');
            auto net = asio::ip::make_address(entry.substr(0, slash), ec);
            if (ec || net.is_v4() != host_addr.is_v4()) continue;
            if (slash == std::string::npos) {
                if (net == host_addr) return true;
                continue;
            }
            const std::string bits_text = entry.substr(slash + 1);
            if (bits_text.empty() ||
                bits_text.find_first_not_of("0123456789") != std::string::npos ||
                bits_text.size() > 3)
                continue;
            const unsigned bits = static_cast<unsigned>(std::stoul(bits_text));
            std::array<unsigned char, 16> a{}, b{};
            std::size_t len = 4;
            if (net.is_v4()) {
                const auto x = net.to_v4().to_bytes(), y = host_addr.to_v4().to_bytes();
                std::copy(x.begin(), x.end(), a.begin());
                std::copy(y.begin(), y.end(), b.begin());
            } else {
                len = 16;
                const auto x = net.to_v6().to_bytes(), y = host_addr.to_v6().to_bytes();
                std::copy(x.begin(), x.end(), a.begin());
                std::copy(y.begin(), y.end(), b.begin());
            }
            if (bits > len * 8) continue;
            bool same = true;
            for (unsigned bit = 0; bit < bits && same; ++bit) {
                const unsigned mask = 0x80u >> (bit % 8);
                same = (a[bit / 8] & mask) == (b[bit / 8] & mask);
            }
            if (same) return true;
            continue;
        }
        while (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
        while (!entry.empty() && entry.back() == '.') entry.pop_back();
        entry = lowered(entry);
        if (entry.empty()) continue;
        if (host == entry) return true;
        if (host.size() > entry.size() && host.ends_with(entry) &&
            host[host.size() - entry.size() - 1] == '.')
            return true;
    }
    return false;
}

std::string base64(std::string_view in) {
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(in.data()),
                                  static_cast<int>(in.size()));
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

// The environment's proxy for a URL: http uses "http_proxy" (lower case only: a CGI
// environment sets HTTP_PROXY from a request header), https "https_proxy" or "HTTPS_PROXY",
// both then "all_proxy" or "ALL_PROXY"; "no_proxy" or "NO_PROXY" excludes hosts.
Result<std::optional<Proxy>> proxy_for(const UrlParts& target) {
    const char* value = nullptr;
    if (target.scheme == "http") {
        value = env("http_proxy");
    } else {
        value = env("https_proxy");
        if (value == nullptr) value = env("HTTPS_PROXY");
    }
    if (value == nullptr) value = env("all_proxy");
    if (value == nullptr) value = env("ALL_PROXY");
    if (value == nullptr) return std::optional<Proxy>();
    const char* no_proxy = env("no_proxy");
    if (no_proxy == nullptr) no_proxy = env("NO_PROXY");
    if (no_proxy != nullptr && no_proxy_matches(no_proxy, target.host))
        return std::optional<Proxy>();
    std::string text(value);
    if (text.find("://") == std::string::npos) text = "http://" + text;
    auto parts = parse_url_parts(text);
    if (!parts || parts->host.empty()) return fail(ErrorKind::Connect, "unusable proxy setting");
    if (parts->scheme != "http")
        return fail(ErrorKind::Connect, "unsupported proxy scheme: " + parts->scheme);
    Proxy proxy;
    proxy.parts = std::move(*parts);
    // A proxy without a port listens on 1080.
    if (!proxy.parts.port) proxy.parts.effective_port = 1080;
    if (proxy.parts.has_userinfo) {
        if (auto u = boost::urls::parse_uri(text)) {
            std::string credentials = u->user() + ":" + u->password();
            proxy.authorization = "Basic " + base64(credentials);
            OPENSSL_cleanse(credentials.data(), credentials.size());
        }
    }
    return std::optional<Proxy>(std::move(proxy));
}

// An answer as it arrives: the status, every header field in arrival order with its name as
// sent (repeats kept apart), and the body.
class AnswerParser final : public bhttp::basic_parser<false> {
  public:
    long status = 0;
    std::vector<Header> headers;
    std::string body;

  private:
    void on_request_impl(bhttp::verb, beast::string_view, beast::string_view, int,
                         beast::error_code&) override {}
    void on_response_impl(int code, beast::string_view, int, beast::error_code&) override {
        status = code;
    }
    void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                       beast::error_code&) override {
        headers.push_back(Header{std::string(name), std::string(value)});
    }
    void on_header_impl(beast::error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
    std::size_t on_body_impl(beast::string_view b, beast::error_code&) override {
        body.append(b.data(), b.size());
        return b.size();
    }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view b,
                                   beast::error_code&) override {
        body.append(b.data(), b.size());
        return b.size();
    }
    void on_finish_impl(beast::error_code&) override {}
};

bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string system_text(const boost::system::error_code& ec) {
    return ec.message();
}

// One request as it goes on the wire, possibly after redirects.
struct Hop {
    UrlParts target;
    std::string method;
    bool send_body = true;         // false once a redirect turned the request into a GET
    bool send_credentials = true;  // false once a redirect left the first origin
};

// The addresses of `host` from the system's resolver (none when it finds none), or nothing
// when `deadline` passes first. The lookup runs on a thread of its own, which a lookup that
// hangs past the deadline is left to finish, so that the exchange ends on time.
std::optional<std::vector<tcp::endpoint>> look_up(const std::string& host, std::uint16_t port,
                                                  Clock::time_point deadline) {
    auto lookup = std::make_shared<std::promise<std::vector<tcp::endpoint>>>();
    auto answer = lookup->get_future();
    try {
        std::thread([lookup, host, port] {
            std::vector<tcp::endpoint> found;
            asio::io_context ioc;
            tcp::resolver resolver(ioc);
            boost::system::error_code ec;
            auto results =
                resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, ec);
            if (!ec)
                for (const auto& r : results) found.push_back(r.endpoint());
            lookup->set_value(std::move(found));
        }).detach();
    } catch (const std::system_error&) {
        return std::vector<tcp::endpoint>{};
    }
    if (answer.wait_until(deadline) != std::future_status::ready) return std::nullopt;
    return answer.get();
}

// Everything one `Client::send` needs while it runs.
class Exchange {
  public:
    Exchange(const ClientOptions& options, const Request& request)
        : o_(options), req_(request), pins_(parse_pins(options.resolve)) {
        deadline_ = Clock::now() + o_.timeout;
        if (o_.allowed_addresses) {
            for (const auto& a : *o_.allowed_addresses) {
                boost::system::error_code ec;
                auto addr = asio::ip::make_address(a, ec);
                if (ec) {
                    bad_allowed_ = true;
                    continue;
                }
                allowed_.push_back(addr);
            }
        }
        cap_ = o_.body_read_limit ? std::nullopt : o_.max_body_bytes;
    }

    bool bad_allowed() const { return bad_allowed_; }

    Result<Response> run(const UrlParts& first) {
        Result<Response> out = fail(ErrorKind::Transport, "not run");
        asio::co_spawn(ioc_, follow(first), [&](const std::exception_ptr& e, Result<Response> r) {
            if (e) {
                try {
                    std::rethrow_exception(e);
                } catch (const std::exception& ex) {
                    out = fail(ErrorKind::Transport, ex.what());
                }
                return;
            }
            out = std::move(r);
        });
        ioc_.run();
        return out;
    }

  private:
    asio::awaitable<Result<Response>> follow(UrlParts first) {
        Hop hop{std::move(first), req_.method, true, true};
        const UrlParts origin = hop.target;
        long redirects = 0;
        for (;;) {
            auto r = co_await one_hop(hop);
            if (!r) co_return r;
            Response& resp = *r;
            if (!o_.follow_redirects || !is_redirect(resp.status)) co_return r;
            auto location = resp.header("location");
            if (!location) co_return r;
            if (o_.max_redirects >= 0 && redirects >= o_.max_redirects)
                co_return fail(ErrorKind::Redirect,
                               "more than " + std::to_string(o_.max_redirects) + " redirects");
            std::string current = hop.target.scheme + "://" + bracketed(hop.target.host);
            if (hop.target.port) current += ":" + std::to_string(*hop.target.port);
            current += hop.target.path;
            if (hop.target.query) current += "?" + *hop.target.query;
            auto joined = join_url(current, *location);
            if (!joined) co_return fail(ErrorKind::InvalidUrl, "unusable redirect location");
            auto next = parse_url_parts(*joined);
            if (!next) co_return fail(ErrorKind::InvalidUrl, "unusable redirect location");
            if (next->scheme != "http" && next->scheme != "https")
                co_return fail(ErrorKind::Redirect,
                               "redirect to a refused scheme: " + next->scheme);
            if (next->host.empty())
                co_return fail(ErrorKind::InvalidUrl, "redirect without a host");
            ++redirects;
            // 303 turns every request but HEAD into a GET; 301 and 302 turn a POST into one.
            if ((resp.status == 303 && hop.method != "HEAD") ||
                ((resp.status == 301 || resp.status == 302) && hop.method == "POST")) {
                hop.method = "GET";
                hop.send_body = false;
            }
            if (hop.send_body && req_.body_file)
                co_return fail(ErrorKind::Transport, "cannot send the file body again");
            // Credentials stay with the origin they were given for.
            if (lowered(next->host) != lowered(origin.host) ||
                next->effective_port != origin.effective_port || next->scheme != origin.scheme)
                hop.send_credentials = false;
            hop.target = std::move(*next);
        }
    }

    void expire(beast::tcp_stream& s, bool connecting) {
        auto at = deadline_;
        if (connecting && o_.connect_timeout) at = std::min(at, connect_deadline_);
        s.expires_at(at);
    }

    std::string timeout_text() const {
        return "no answer within " + std::to_string(o_.timeout.count()) + " ms";
    }

    // The addresses of a name: pinned, literal, or looked up.
    Result<std::vector<tcp::endpoint>> addresses(const std::string& host, std::uint16_t port) {
        std::vector<tcp::endpoint> out;
        const std::string key = lowered(host);
        for (auto it = pins_.rbegin(); it != pins_.rend(); ++it) {
            if (it->host == key && it->port == port) {
                for (const auto& a : it->addresses) out.emplace_back(a, port);
                return out;
            }
        }
        boost::system::error_code ec;
        auto literal = asio::ip::make_address(host, ec);
        if (!ec) {
            out.emplace_back(literal, port);
            return out;
        }
        auto looked_up = look_up(host, port, deadline_);
        if (!looked_up) return fail(ErrorKind::Timeout, timeout_text());
        if (looked_up->empty()) return fail(ErrorKind::Connect, "could not resolve host: " + host);
        return std::move(*looked_up);
    }

    bool allowed(const asio::ip::address& a) const {
        if (!o_.allowed_addresses) return true;
        return std::find(allowed_.begin(), allowed_.end(), a) != allowed_.end();
    }

    // Connects to the first address of `host` that is allowed and answers.
    asio::awaitable<Result<void>> connect(beast::tcp_stream& stream, const std::string& host,
                                          std::uint16_t port) {
        auto eps = addresses(host, port);
        if (!eps) co_return tl::unexpected(eps.error());
        std::string last = "no address for " + host;
        for (const auto& ep : *eps) {
            const std::string where =
                bracketed(ep.address().to_string()) + " port " + std::to_string(port);
            if (!allowed(ep.address())) {
                last = "address " + ep.address().to_string() + " is not allowed";
                continue;
            }
            const int fd =
                ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
            if (fd < 0) {
                last = "cannot open a socket: " + std::string(std::strerror(errno));
                continue;
            }
            boost::system::error_code ec;
            stream.socket().assign(ep.protocol(), fd, ec);
            if (ec) {
                ::close(fd);
                last = "cannot open a socket: " + system_text(ec);
                continue;
            }
            expire(stream, true);
            auto [cec] = co_await stream.async_connect(ep, kTuple);
            if (!cec) co_return Result<void>();
            if (cec == beast::error::timeout) co_return fail(ErrorKind::Timeout, timeout_text());
            last = "cannot connect to " + where + ": " + system_text(cec);
            stream.socket().close(ec);
        }
        co_return fail(ErrorKind::Connect, last);
    }

    std::string host_header(const UrlParts& t) const {
        std::string h = bracketed(t.host);
        if (t.port && *t.port != (t.scheme == "https" ? 443 : 80))
            h += ":" + std::to_string(*t.port);
        return h;
    }

    // Opens a tunnel through an http proxy to the target's host and port.
    asio::awaitable<Result<void>> tunnel(beast::tcp_stream& s, const UrlParts& t, const Proxy& p) {
        const std::string authority = bracketed(t.host) + ":" + std::to_string(t.effective_port);
        std::string head = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
        if (!o_.user_agent.empty()) head += "User-Agent: " + o_.user_agent + "\r\n";
        if (p.authorization) head += "Proxy-Authorization: " + *p.authorization + "\r\n";
        head += "\r\n";
        expire(s, true);
        auto [wec, n] = co_await asio::async_write(s, asio::buffer(head), kTuple);
        OPENSSL_cleanse(head.data(), head.size());
        if (wec == beast::error::timeout) co_return fail(ErrorKind::Timeout, timeout_text());
        if (wec) co_return fail(ErrorKind::Connect, "proxy: " + system_text(wec));
        beast::flat_buffer buf;
        bhttp::response_parser<bhttp::empty_body> parser;
        parser.skip(true);
        auto [rec, m] = co_await bhttp::async_read_header(s, buf, parser, kTuple);
        if (rec == beast::error::timeout) co_return fail(ErrorKind::Timeout, timeout_text());
        if (rec) co_return fail(ErrorKind::Connect, "proxy: " + rec.message());
        const auto status = parser.get().result_int();
        if (status < 200 || status > 299)
            co_return fail(ErrorKind::Connect,
                           "proxy refused the tunnel with status " + std::to_string(status));
        co_return Result<void>();
    }

    asio::awaitable<Result<Response>> one_hop(const Hop& hop) {
        const UrlParts& t = hop.target;
        auto proxy = o_.disable_proxy ? Result<std::optional<Proxy>>() : proxy_for(t);
        if (!proxy) co_return tl::unexpected(proxy.error());
        connect_deadline_ = Clock::now() + o_.connect_timeout.value_or(o_.timeout);
        beast::tcp_stream tcp(ioc_);
        const bool via_proxy = proxy->has_value();
        if (via_proxy) {
            const auto& p = **proxy;
            auto c = co_await connect(tcp, p.parts.host, p.parts.effective_port);
            if (!c) co_return tl::unexpected(c.error());
            if (t.scheme == "https") {
                auto tun = co_await tunnel(tcp, t, p);
                if (!tun) co_return tl::unexpected(tun.error());
            }
        } else {
            auto c = co_await connect(tcp, t.host, t.effective_port);
            if (!c) co_return tl::unexpected(c.error());
        }
        if (t.scheme != "https") {
            const std::optional<std::string> absolute =
                via_proxy ? std::optional<std::string>(t.scheme + "://" + host_header(t))
                          : std::nullopt;
            std::optional<std::string> proxy_auth =
                via_proxy ? (*proxy)->authorization : std::nullopt;
            co_return co_await exchange(tcp, hop, absolute, proxy_auth);
        }
        auto ctx = tls_context();
        if (!ctx) co_return tl::unexpected(ctx.error());
        beast::ssl_stream<beast::tcp_stream> tls(std::move(tcp), **ctx);
        SSL* ssl = tls.native_handle();
        boost::system::error_code lit_ec;
        (void)asio::ip::make_address(t.host, lit_ec);
        if (lit_ec) {
            if (SSL_set_tlsext_host_name(ssl, t.host.c_str()) != 1 ||
                SSL_set1_host(ssl, t.host.c_str()) != 1)
                co_return fail(ErrorKind::Tls, "cannot set the server name");
        } else if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), t.host.c_str()) != 1) {
            co_return fail(ErrorKind::Tls, "cannot set the server address");
        }
        expire(beast::get_lowest_layer(tls), true);
        auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client, kTuple);
        if (hec == beast::error::timeout) co_return fail(ErrorKind::Timeout, timeout_text());
        if (hec) {
            std::string text = "handshake failed: " + hec.message();
            const long verify = SSL_get_verify_result(ssl);
            if (verify != X509_V_OK)
                text += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
            co_return fail(ErrorKind::Tls, std::move(text));
        }
        co_return co_await exchange(tls, hop, std::nullopt, std::nullopt);
    }

    Result<std::shared_ptr<asio::ssl::context>> tls_context() {
        try {
            auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
            ctx->set_options(asio::ssl::context::default_workarounds |
                             asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 |
                             asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
            ctx->set_verify_mode(asio::ssl::verify_peer);
            boost::system::error_code ec;
            if (o_.ca_file)
                ctx->load_verify_file(*o_.ca_file, ec);
            else
                ctx->set_default_verify_paths(ec);
            if (ec) return fail(ErrorKind::Tls, "cannot load the trust anchors: " + ec.message());
            tls_ctx_ = ctx;
            return ctx;
        } catch (const std::exception& e) {
            return fail(ErrorKind::Tls, e.what());
        }
    }

    // The request head; `absolute` is the scheme and authority of a request sent to a proxy.
    std::string request_head(const Hop& hop, const std::optional<std::string>& absolute,
                             const std::optional<std::string>& proxy_auth) const {
        const UrlParts& t = hop.target;
        auto custom = [&](std::string_view name) {
            return std::any_of(req_.headers.begin(), req_.headers.end(),
                               [&](const Header& h) { return iequal(h.name, name); });
        };
        std::string head = hop.method + " " + absolute.value_or("") + t.path;
        if (t.query) head += "?" + *t.query;
        head += " HTTP/1.1\r\n";
        if (!custom("Host")) head += "Host: " + host_header(t) + "\r\n";
        if (proxy_auth) head += "Proxy-Authorization: " + *proxy_auth + "\r\n";
        if (!o_.user_agent.empty() && !custom("User-Agent"))
            head += "User-Agent: " + o_.user_agent + "\r\n";
        if (!custom("Accept")) head += "Accept: */*\r\n";
        for (const auto& h : req_.headers) {
            // An empty value only withholds the header of that name.
            if (h.value.empty()) continue;
            if (!hop.send_credentials &&
                (iequal(h.name, "Authorization") || iequal(h.name, "Cookie")))
                continue;
            head += h.name + ": " + h.value + "\r\n";
        }
        if (req_.bearer_token && hop.send_credentials)
            head += "Authorization: Bearer " + *req_.bearer_token + "\r\n";
        const bool with_body = hop.send_body && (req_.body || req_.body_file);
        if (with_body && !req_.content_type.empty() && !custom("Content-Type"))
            head += "Content-Type: " + req_.content_type + "\r\n";
        if (!custom("Content-Length")) {
            if (hop.send_body && req_.body_file)
                head += "Content-Length: " + std::to_string(req_.body_file->length) + "\r\n";
            else if (hop.send_body && hop.method != "HEAD" && (hop.method != "GET" || req_.body))
                head +=
                    "Content-Length: " + std::to_string(req_.body ? req_.body->size() : 0) + "\r\n";
        }
        head += "\r\n";
        return head;
    }

    template <class Stream>
    asio::awaitable<Result<void>> send_request(Stream& s, const Hop& hop,
                                               const std::optional<std::string>& absolute,
                                               const std::optional<std::string>& proxy_auth) {
        std::string head = request_head(hop, absolute, proxy_auth);
        auto sent_failure = [&](const boost::system::error_code& ec) {
            if (ec == beast::error::timeout) return fail(ErrorKind::Timeout, timeout_text());
            return fail(ErrorKind::Transport, "send failed: " + ec.message());
        };
        expire(beast::get_lowest_layer(s), false);
        if (hop.send_body && req_.body && !req_.body->empty() && !req_.body_file) {
            std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(*req_.body)};
            auto [ec, n] = co_await asio::async_write(s, bufs, kTuple);
            OPENSSL_cleanse(head.data(), head.size());
            if (ec) co_return sent_failure(ec);
            co_return Result<void>();
        }
        auto [ec, n] = co_await asio::async_write(s, asio::buffer(head), kTuple);
        OPENSSL_cleanse(head.data(), head.size());
        if (ec) co_return sent_failure(ec);
        if (!(hop.send_body && req_.body_file)) co_return Result<void>();
        // The file body, read from the descriptor's current offset.
        std::vector<char> chunk(64 * 1024);
        std::uint64_t left = req_.body_file->length;
        while (left > 0) {
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
            const ssize_t got = ::read(req_.body_file->fd, chunk.data(), want);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0)
                co_return fail(ErrorKind::Transport,
                               "cannot read the file body: " + std::string(std::strerror(errno)));
            if (got == 0)
                co_return fail(ErrorKind::Transport,
                               "the file body ended " + std::to_string(left) + " bytes early");
            auto [wec, wn] = co_await asio::async_write(
                s, asio::buffer(chunk.data(), static_cast<std::size_t>(got)), kTuple);
            if (wec) co_return sent_failure(wec);
            left -= static_cast<std::uint64_t>(got);
        }
        co_return Result<void>();
    }

    template <class Stream>
    asio::awaitable<Result<Response>> exchange(Stream& s, const Hop& hop,
                                               const std::optional<std::string>& absolute,
                                               const std::optional<std::string>& proxy_auth) {
        if (auto sent = co_await send_request(s, hop, absolute, proxy_auth); !sent)
            co_return tl::unexpected(sent.error());
        beast::flat_buffer buf;
        auto& lowest = beast::get_lowest_layer(s);
        std::optional<long> head_status;
        auto read_failure = [&](const boost::system::error_code& ec, bool body) {
            Failure f{ErrorKind::Transport, "", head_status};
            if (ec == beast::error::timeout) {
                f.kind = ErrorKind::Timeout;
                f.detail = timeout_text();
            } else if (ec == bhttp::error::body_limit) {
                f.kind = ErrorKind::TooLarge;
                f.detail = "body exceeds " + std::to_string(cap_.value_or(0)) + " bytes";
                f.head_status.reset();
            } else if (!body && ec == bhttp::error::end_of_stream) {
                f.detail = "the server closed the connection without an answer";
            } else if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
                       ec == asio::ssl::error::stream_truncated) {
                f.detail = "the server closed the connection before the answer ended";
            } else {
                f.detail = "receive failed: " + ec.message();
            }
            return tl::unexpected(std::move(f));
        };
        for (;;) {
            AnswerParser parser;
            parser.header_limit(100 * 1024);
            if (hop.method == "HEAD") parser.skip(true);
            if (cap_)
                parser.body_limit(*cap_);
            else
                parser.body_limit(boost::none);
            expire(lowest, false);
            auto [hec, hn] = co_await bhttp::async_read_header(s, buf, parser, kTuple);
            if (hec) co_return read_failure(hec, false);
            const long status = parser.status;
            if (status >= 100 && status < 200 && status != 101) continue;  // informational
            head_status = status;
            Response resp;
            resp.status = status;
            resp.head_at = o_.time->monotonic();
            resp.headers = std::move(parser.headers);
            if (o_.body_read_limit) {
                const std::size_t limit = *o_.body_read_limit;
                if (!parser.is_done() && limit == 0) resp.body_truncated = true;
                while (!resp.body_truncated && !parser.is_done()) {
                    auto [ec, n] = co_await bhttp::async_read_some(s, buf, parser, kTuple);
                    if (ec == asio::ssl::error::stream_truncated && parser.need_eof()) {
                        boost::system::error_code eof;
                        parser.put_eof(eof);
                        if (!eof) break;
                    }
                    if (ec) co_return read_failure(ec, true);
                    if (parser.body.size() > limit) resp.body_truncated = true;
                }
            } else if (!parser.is_done()) {
                auto [ec, n] = co_await bhttp::async_read(s, buf, parser, kTuple);
                if (ec == asio::ssl::error::stream_truncated && parser.need_eof()) {
                    boost::system::error_code eof;
                    parser.put_eof(eof);
                    ec = eof;
                }
                if (ec) co_return read_failure(ec, true);
            }
            resp.body = std::move(parser.body);
            co_return resp;
        }
    }

    const ClientOptions& o_;
    const Request& req_;
    std::vector<Pin> pins_;
    std::vector<asio::ip::address> allowed_;
    bool bad_allowed_ = false;
    std::optional<std::size_t> cap_;
    Clock::time_point deadline_;
    Clock::time_point connect_deadline_;
    std::shared_ptr<asio::ssl::context> tls_ctx_;
    asio::io_context ioc_{1};
};

}  // namespace

Request Request::get(std::string url) {
    Request r;
    r.method = "GET";
    r.url = std::move(url);
    return r;
}

Request Request::post_json(std::string url, std::string json_body) {
    Request r;
    r.method = "POST";
    r.url = std::move(url);
    r.body = std::move(json_body);
    r.content_type = "application/json";
    return r;
}

Request Request::post_empty(std::string url) {
    Request r;
    r.method = "POST";
    r.url = std::move(url);
    return r;
}

Request Request::put_file(std::string url, int fd, std::uint64_t length, std::string content_type) {
    Request r;
    r.method = "PUT";
    r.url = std::move(url);
    r.body_file = FileBody{fd, length};
    r.content_type = std::move(content_type);
    return r;
}

Request&& Request::with_bearer(std::string token) && {
    bearer_token = std::move(token);
    return std::move(*this);
}

Request&& Request::with_header(std::string name, std::string value) && {
    headers.push_back(Header{std::move(name), std::move(value)});
    return std::move(*this);
}

std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& h : headers)
        if (iequal(h.name, name)) return h.value;
    return std::nullopt;
}

tl::expected<Client, HttpError> Client::create(ClientOptions options) {
    if (options.timeout.count() <= 0)
        return tl::unexpected(HttpError(ErrorKind::Build, "timeout must be positive"));
    for (const auto& r : options.resolve) {
        if (r.find('\n') != std::string::npos || r.find('\r') != std::string::npos)
            return tl::unexpected(HttpError(ErrorKind::Build, "invalid resolve entry"));
    }
    if (options.user_agent.find_first_of("\r\n") != std::string::npos)
        return tl::unexpected(HttpError(ErrorKind::Build, "invalid User-Agent"));
    return Client(std::move(options));
}

tl::expected<Response, HttpError> Client::send(const Request& request) const {
    const std::string& url = request.url;
    auto parsed = parse_url(url);
    if (!parsed)
        return tl::unexpected(make_error(ErrorKind::InvalidUrl, url, parsed.error().message()));
    if (request.method.empty() ||
        request.method.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string::npos)
        return tl::unexpected(make_error(ErrorKind::Build, url, "invalid method"));
    for (const auto& h : request.headers) {
        if (h.name.empty() || h.name.find_first_of(":\r\n") != std::string::npos ||
            h.value.find_first_of("\r\n") != std::string::npos)
            return tl::unexpected(make_error(ErrorKind::Build, url, "invalid header"));
    }
    if (request.bearer_token && request.bearer_token->find_first_of("\r\n") != std::string::npos)
        return tl::unexpected(make_error(ErrorKind::Build, url, "invalid bearer token"));
    Exchange exchange(options_, request);
    if (exchange.bad_allowed())
        return tl::unexpected(make_error(ErrorKind::Build, url, "invalid allowed address"));
    auto r = exchange.run(*parsed);
    if (!r) {
        HttpError error = make_error(r.error().kind, url, r.error().detail);
        error.set_head_status(r.error().head_status);
        return tl::unexpected(std::move(error));
    }
    return std::move(*r);
}

bool may_send_token(std::string_view url) {
    auto parts = parse_url(url);
    if (!parts) return false;
    if (parts->scheme == "https") return true;
    if (parts->scheme != "http") return false;
    std::string host = parts->host;
    for (auto& c : host)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (host == "localhost") return true;
    unsigned char buf[16];
    if (inet_pton(AF_INET, host.c_str(), buf) == 1) return buf[0] == 127;
    if (inet_pton(AF_INET6, host.c_str(), buf) == 1) {
        static constexpr unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        return std::memcmp(buf, kLoop, 16) == 0;
    }
    return false;
}

std::string encode_path_segment(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    const bool dots_only = !text.empty() && text.find_first_not_of('.') == std::string_view::npos;
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '~' ||
                           (c == '.' && !dots_only);
        if (plain) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0f];
        }
    }
    return out;
}

std::string control_plane_url(std::string_view base,
                              std::initializer_list<std::string_view> segments) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    std::string out(base);
    for (const std::string_view segment : segments) {
        out += '/';
        out += encode_path_segment(segment);
    }
    return out;
}

std::string_view reason_phrase(long status) noexcept {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 204:
            return "No Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 413:
            return "Payload Too Large";
        case 415:
            return "Unsupported Media Type";
        case 422:
            return "Unprocessable Entity";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            return {};
    }
}

std::string status_text(long status) {
    std::string out = std::to_string(status);
    const auto phrase = reason_phrase(status);
    if (!phrase.empty()) {
        out += ' ';
        out += phrase;
    }
    return out;
}

}  // namespace rmm_base::http
