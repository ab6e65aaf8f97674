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
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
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

// Informational answers (1xx) taken before the final one; a peer sending more is refused, so
// that a stream of them cannot keep a request busy.
constexpr int kMaxInformational = 64;
// How long an exchange run on its own event loop may outlast its time-out before the loop is
// abandoned, whatever is still pending.
constexpr auto kDeadlineGrace = std::chrono::seconds(1);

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
    // The credentials themselves, for a SOCKS5 proxy.
    std::optional<std::pair<std::string, std::string>> credentials;
    bool socks() const { return parts.scheme == "socks5" || parts.scheme == "socks5h"; }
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
    if (parts->scheme != "http" && parts->scheme != "https" && parts->scheme != "socks5" &&
        parts->scheme != "socks5h")
        return fail(ErrorKind::Connect, "unsupported proxy scheme: " + parts->scheme);
    Proxy proxy;
    proxy.parts = std::move(*parts);
    // A proxy without a port listens on 1080, an https one on 443.
    if (!proxy.parts.port) proxy.parts.effective_port = proxy.parts.scheme == "https" ? 443 : 1080;
    if (proxy.parts.has_userinfo) {
        if (auto u = boost::urls::parse_uri(text)) {
            std::string credentials = u->user() + ":" + u->password();
            proxy.authorization = "Basic " + base64(credentials);
            OPENSSL_cleanse(credentials.data(), credentials.size());
            proxy.credentials.emplace(u->user(), u->password());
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
// hangs past the deadline is left to finish; the exchange looks for its answer between short
// pauses, so that it ends on time and holds no thread while it waits.
asio::awaitable<std::optional<std::vector<tcp::endpoint>>> look_up(std::string host,
                                                                   std::uint16_t port,
                                                                   Clock::time_point deadline) {
    struct Answer {
        std::mutex mu;
        std::optional<std::vector<tcp::endpoint>> found;
    };
    auto answer = std::make_shared<Answer>();
    try {
        std::thread([answer, host, port] {
            std::vector<tcp::endpoint> found;
            asio::io_context ioc;
            tcp::resolver resolver(ioc);
            boost::system::error_code ec;
            auto results =
                resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, ec);
            if (!ec)
                for (const auto& r : results) found.push_back(r.endpoint());
            std::lock_guard lock(answer->mu);
            answer->found = std::move(found);
        }).detach();
    } catch (const std::system_error&) {
        co_return std::vector<tcp::endpoint>{};
    }
    asio::steady_timer pause(co_await asio::this_coro::executor);
    auto step = std::chrono::milliseconds(1);
    for (;;) {
        {
            std::lock_guard lock(answer->mu);
            if (answer->found) co_return std::move(*answer->found);
        }
        const auto now = Clock::now();
        if (now >= deadline) co_return std::nullopt;
        pause.expires_at(std::min(deadline, now + step));
        co_await pause.async_wait(kTuple);
        step = std::min(step * 2, std::chrono::milliseconds(50));
    }
}

// One step of reading an answer into `parser`, as `http::async_read_some` takes it: what `buf`
// holds is parsed first; while the parser needs more, the stream is read. Each read of the
// stream is a co_await of its own, and a co_await looks at the exchange's cancellation state
// first (it throws once the exchange is cancelled). Beast's composed reads loop over several
// reads within one operation that looks at no such state: a cancellation emitted between two
// of those reads, when none waits on the slot, would be lost to it, and with a peer that
// sends a byte now and then the operation would never end.
template <class Stream, bool isRequest>
asio::awaitable<boost::system::error_code> read_more(Stream& s, beast::flat_buffer& buf,
                                                     bhttp::basic_parser<isRequest>& parser) {
    boost::system::error_code ec;
    if (buf.size() > 0) {
        buf.consume(parser.put(buf.data(), ec));
        if (ec != bhttp::error::need_more) co_return ec;
    }
    for (;;) {
        const std::size_t room = beast::read_size(buf, 65536);
        if (room == 0) co_return bhttp::error::buffer_overflow;
        auto [rec, n] = co_await s.async_read_some(buf.prepare(room), kTuple);
        buf.commit(n);
        if (rec == asio::error::eof) {
            if (!parser.got_some()) co_return bhttp::error::end_of_stream;
            ec = {};
            parser.put_eof(ec);
            co_return ec;
        }
        if (rec) co_return rec;
        ec = {};
        buf.consume(parser.put(buf.data(), ec));
        if (ec != bhttp::error::need_more) co_return ec;
    }
}

// Reads until `parser` has a whole head (`http::async_read_header`, a read at a time).
template <class Stream, bool isRequest>
asio::awaitable<boost::system::error_code> read_head(Stream& s, beast::flat_buffer& buf,
                                                     bhttp::basic_parser<isRequest>& parser) {
    while (!parser.is_header_done()) {
        const auto ec = co_await read_more(s, buf, parser);
        if (ec) co_return ec;
    }
    co_return boost::system::error_code{};
}

// A tunnel's far end, a TLS session with an https proxy, relayed to a local socket pair whose
// near end the exchange speaks through as if it were the proxy's connection.
struct Relay {
    std::shared_ptr<asio::ssl::context> ctx;
    beast::ssl_stream<beast::tcp_stream> far;
    tcp::socket near;
    Clock::time_point deadline;
    void close() {
        boost::system::error_code ec;
        beast::get_lowest_layer(far).socket().close(ec);
        near.close(ec);
    }
};

// One direction of a relay (`from` and `to` are streams of `r`); whichever direction ends
// first closes both.
template <class From, class To>
asio::awaitable<void> relay_one_way(std::shared_ptr<Relay> r, From& from, To& to) {
    std::vector<char> buf(16 * 1024);
    for (;;) {
        auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), kTuple);
        if (ec) break;
        auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buf.data(), n), kTuple);
        if (wec || Clock::now() >= r->deadline) break;
    }
    r->close();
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

    // Runs the exchange on an event loop of its own, on the calling thread. Should anything
    // still be pending shortly after the deadline, the loop is abandoned: the exchange has
    // timed out.
    Result<Response> run(const UrlParts& first) {
        own_ = std::make_unique<asio::io_context>(1);
        ex_ = own_->get_executor();
        std::optional<Result<Response>> out;
        asio::co_spawn(*own_, follow(first),
                       [&out](const std::exception_ptr& e, Result<Response> r) {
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
        own_->run_until(deadline_ + kDeadlineGrace);
        if (!out) {
            own_->stop();
            return fail(ErrorKind::Timeout, timeout_text());
        }
        return std::move(*out);
    }

    // Runs the exchange on the awaiting task's executor (a strand of it is made by the
    // caller); no thread is held while it waits.
    asio::awaitable<Result<Response>> run_async(UrlParts first) {
        ex_ = co_await asio::this_coro::executor;
        co_return co_await follow(std::move(first));
    }

  private:
    asio::awaitable<Result<Response>> follow(UrlParts first) {
        Hop hop{std::move(first), req_.method, true, true};
        const UrlParts origin = hop.target;
        long redirects = 0;
        for (;;) {
            if (expired()) co_return timed_out();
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

    // Whether the whole exchange's time is up. Every loop asks before it reads again: a
    // stream's timer alone does not strike while its reads keep completing at once.
    bool expired() const { return Clock::now() >= deadline_; }
    tl::unexpected<Failure> timed_out() const { return fail(ErrorKind::Timeout, timeout_text()); }

    // The addresses of a name: pinned, literal, or looked up.
    asio::awaitable<Result<std::vector<tcp::endpoint>>> addresses(const std::string& host,
                                                                  std::uint16_t port) {
        std::vector<tcp::endpoint> out;
        const std::string key = lowered(host);
        for (auto it = pins_.rbegin(); it != pins_.rend(); ++it) {
            if (it->host == key && it->port == port) {
                for (const auto& a : it->addresses) out.emplace_back(a, port);
                co_return out;
            }
        }
        boost::system::error_code ec;
        auto literal = asio::ip::make_address(host, ec);
        if (!ec) {
            out.emplace_back(literal, port);
            co_return out;
        }
        auto looked_up = co_await look_up(host, port, deadline_);
        if (!looked_up) co_return timed_out();
        if (looked_up->empty())
            co_return fail(ErrorKind::Connect, "could not resolve host: " + host);
        co_return std::move(*looked_up);
    }

    bool allowed(const asio::ip::address& a) const {
        if (!o_.allowed_addresses) return true;
        return std::find(allowed_.begin(), allowed_.end(), a) != allowed_.end();
    }

    // Connects to the first address of `host` that is allowed and answers.
    asio::awaitable<Result<void>> connect(beast::tcp_stream& stream, const std::string& host,
                                          std::uint16_t port) {
        auto eps = co_await addresses(host, port);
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
        const auto rec = co_await read_head(s, buf, parser);
        if (rec == beast::error::timeout) co_return fail(ErrorKind::Timeout, timeout_text());
        if (rec) co_return fail(ErrorKind::Connect, "proxy: " + rec.message());
        const auto status = parser.get().result_int();
        if (status < 200 || status > 299)
            co_return fail(ErrorKind::Connect,
                           "proxy refused the tunnel with status " + std::to_string(status));
        co_return Result<void>();
    }

    // Connects to the proxy. An https proxy is reached over TLS, whose session is relayed
    // to a local socket pair: `s` is then the pair's near end, so the rest of the hop speaks
    // to the proxy as over a plain connection.
    asio::awaitable<Result<void>> connect_proxy(beast::tcp_stream& s, const Proxy& p) {
        if (p.parts.scheme != "https")
            co_return co_await connect(s, p.parts.host, p.parts.effective_port);
        beast::tcp_stream raw(ex_);
        auto c = co_await connect(raw, p.parts.host, p.parts.effective_port);
        if (!c) co_return c;
        auto ctx = tls_context();
        if (!ctx) co_return tl::unexpected(ctx.error());
        auto relay = std::make_shared<Relay>(
            Relay{*ctx, beast::ssl_stream<beast::tcp_stream>(std::move(raw), **ctx),
                  tcp::socket(ex_), deadline_});
        SSL* ssl = relay->far.native_handle();
        if (auto named = name_peer(ssl, p.parts.host); !named) co_return named;
        expire(beast::get_lowest_layer(relay->far), true);
        auto [hec] = co_await relay->far.async_handshake(asio::ssl::stream_base::client, kTuple);
        if (hec == beast::error::timeout) co_return timed_out();
        if (hec) co_return fail(ErrorKind::Tls, "proxy: " + handshake_text(ssl, hec));
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
            co_return fail(ErrorKind::Connect, "proxy: cannot open a socket pair: " +
                                                   std::string(std::strerror(errno)));
        boost::system::error_code ec;
        // A stream socket of the local family, driven through the same calls as a TCP one.
        s.socket().assign(tcp::v4(), pair[0], ec);
        if (ec) {
            ::close(pair[0]);
            ::close(pair[1]);
            co_return fail(ErrorKind::Connect, "proxy: " + system_text(ec));
        }
        relay->near.assign(tcp::v4(), pair[1], ec);
        if (ec) {
            ::close(pair[1]);
            co_return fail(ErrorKind::Connect, "proxy: " + system_text(ec));
        }
        // The relay's own reads and writes with the proxy end by the exchange's deadline.
        beast::get_lowest_layer(relay->far).expires_at(deadline_);
        asio::co_spawn(ex_, relay_one_way(relay, relay->far, relay->near), asio::detached);
        asio::co_spawn(ex_, relay_one_way(relay, relay->near, relay->far), asio::detached);
        co_return Result<void>();
    }

    // Asks a SOCKS5 proxy for a connection to the target. "socks5h" leaves the name to the
    // proxy; "socks5" sends an address looked up here.
    asio::awaitable<Result<void>> socks_connect(beast::tcp_stream& s, const UrlParts& t,
                                                const Proxy& p) {
        auto refused = [](std::string detail) {
            return fail(ErrorKind::Connect, "proxy: " + std::move(detail));
        };
        auto io_failure = [&](const boost::system::error_code& ec) {
            if (ec == beast::error::timeout) return timed_out();
            return refused(ec == asio::error::eof ? "the SOCKS5 proxy closed the connection"
                                                  : system_text(ec));
        };
        expire(s, true);
        std::string hello =
            p.credentials ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
        if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(hello), kTuple); ec)
            co_return io_failure(ec);
        std::array<unsigned char, 2> method{};
        if (auto [ec, n] = co_await asio::async_read(s, asio::buffer(method), kTuple); ec)
            co_return io_failure(ec);
        if (method[0] != 0x05) co_return refused("not a SOCKS5 proxy");
        if (method[1] == 0x02 && p.credentials) {
            const auto& [user, password] = *p.credentials;
            if (user.size() > 255 || password.size() > 255)
                co_return refused("SOCKS5 credentials longer than 255 bytes");
            std::string auth;
            auth += '\x01';
            auth += static_cast<char>(user.size());
            auth += user;
            auth += static_cast<char>(password.size());
            auth += password;
            auto [ec, n] = co_await asio::async_write(s, asio::buffer(auth), kTuple);
            OPENSSL_cleanse(auth.data(), auth.size());
            if (ec) co_return io_failure(ec);
            std::array<unsigned char, 2> status{};
            if (auto [rec, m] = co_await asio::async_read(s, asio::buffer(status), kTuple); rec)
                co_return io_failure(rec);
            if (status[1] != 0x00) co_return refused("the SOCKS5 proxy refused the credentials");
        } else if (method[1] != 0x00) {
            co_return refused("the SOCKS5 proxy accepts none of the offered authentications");
        }
        std::string ask("\x05\x01\x00", 3);
        auto put_address = [&ask](const asio::ip::address& a) {
            if (a.is_v4()) {
                ask += '\x01';
                for (auto b : a.to_v4().to_bytes()) ask += static_cast<char>(b);
            } else {
                ask += '\x04';
                for (auto b : a.to_v6().to_bytes()) ask += static_cast<char>(b);
            }
        };
        boost::system::error_code lit_ec;
        const auto literal = asio::ip::make_address(t.host, lit_ec);
        if (!lit_ec) {
            put_address(literal);
        } else if (p.parts.scheme == "socks5h") {
            if (t.host.size() > 255) co_return refused("host name longer than 255 bytes");
            ask += '\x03';
            ask += static_cast<char>(t.host.size());
            ask += t.host;
        } else {
            auto eps = co_await addresses(t.host, t.effective_port);
            if (!eps) co_return tl::unexpected(eps.error());
            const auto usable = std::find_if(
                eps->begin(), eps->end(), [this](const auto& ep) { return allowed(ep.address()); });
            if (usable == eps->end())
                co_return fail(ErrorKind::Connect, "no allowed address for " + t.host);
            put_address(usable->address());
        }
        ask += static_cast<char>(t.effective_port >> 8);
        ask += static_cast<char>(t.effective_port & 0xff);
        expire(s, true);
        if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(ask), kTuple); ec)
            co_return io_failure(ec);
        std::array<unsigned char, 4> reply{};
        if (auto [ec, n] = co_await asio::async_read(s, asio::buffer(reply), kTuple); ec)
            co_return io_failure(ec);
        if (reply[0] != 0x05) co_return refused("not a SOCKS5 proxy");
        if (reply[1] != 0x00)
            co_return refused("the SOCKS5 proxy refused the connection (reply " +
                              std::to_string(reply[1]) + ")");
        // The bound address and port, which say nothing the client needs.
        std::size_t rest = 0;
        if (reply[3] == 0x01) {
            rest = 4 + 2;
        } else if (reply[3] == 0x04) {
            rest = 16 + 2;
        } else if (reply[3] == 0x03) {
            std::array<unsigned char, 1> len{};
            if (auto [ec, n] = co_await asio::async_read(s, asio::buffer(len), kTuple); ec)
                co_return io_failure(ec);
            rest = std::size_t{len[0]} + 2;
        } else {
            co_return refused("the SOCKS5 proxy answered with an unknown address type");
        }
        std::array<unsigned char, 257> bound{};
        if (auto [ec, n] = co_await asio::async_read(s, asio::buffer(bound.data(), rest), kTuple);
            ec)
            co_return io_failure(ec);
        co_return Result<void>();
    }

    // Sets the name (or address) the peer's certificate must carry, and the name it is asked
    // for.
    Result<void> name_peer(SSL* ssl, const std::string& host) const {
        boost::system::error_code lit_ec;
        (void)asio::ip::make_address(host, lit_ec);
        if (lit_ec) {
            if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 ||
                SSL_set1_host(ssl, host.c_str()) != 1)
                return fail(ErrorKind::Tls, "cannot set the server name");
        } else if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1) {
            return fail(ErrorKind::Tls, "cannot set the server address");
        }
        return Result<void>();
    }

    static std::string handshake_text(SSL* ssl, const boost::system::error_code& ec) {
        std::string text = "handshake failed: " + ec.message();
        const long verify = SSL_get_verify_result(ssl);
        if (verify != X509_V_OK)
            text += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
        return text;
    }

    asio::awaitable<Result<Response>> one_hop(const Hop& hop) {
        const UrlParts& t = hop.target;
        auto proxy = o_.disable_proxy ? Result<std::optional<Proxy>>() : proxy_for(t);
        if (!proxy) co_return tl::unexpected(proxy.error());
        connect_deadline_ = Clock::now() + o_.connect_timeout.value_or(o_.timeout);
        beast::tcp_stream tcp(ex_);
        // An http proxy is asked for the URL itself (http) or for a tunnel (https); a SOCKS5
        // proxy connects to the target, which is then spoken to as directly.
        bool via_http_proxy = false;
        if (proxy->has_value()) {
            const auto& p = **proxy;
            auto c = co_await connect_proxy(tcp, p);
            if (!c) co_return tl::unexpected(c.error());
            if (p.socks()) {
                auto sc = co_await socks_connect(tcp, t, p);
                if (!sc) co_return tl::unexpected(sc.error());
            } else if (t.scheme == "https") {
                auto tun = co_await tunnel(tcp, t, p);
                if (!tun) co_return tl::unexpected(tun.error());
            } else {
                via_http_proxy = true;
            }
        } else {
            auto c = co_await connect(tcp, t.host, t.effective_port);
            if (!c) co_return tl::unexpected(c.error());
        }
        if (t.scheme != "https") {
            const std::optional<std::string> absolute =
                via_http_proxy ? std::optional<std::string>(t.scheme + "://" + host_header(t))
                               : std::nullopt;
            std::optional<std::string> proxy_auth =
                via_http_proxy ? (*proxy)->authorization : std::nullopt;
            co_return co_await exchange(tcp, hop, absolute, proxy_auth);
        }
        auto ctx = tls_context();
        if (!ctx) co_return tl::unexpected(ctx.error());
        beast::ssl_stream<beast::tcp_stream> tls(std::move(tcp), **ctx);
        SSL* ssl = tls.native_handle();
        if (auto named = name_peer(ssl, t.host); !named) co_return tl::unexpected(named.error());
        expire(beast::get_lowest_layer(tls), true);
        auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client, kTuple);
        if (hec == beast::error::timeout) co_return timed_out();
        if (hec) co_return fail(ErrorKind::Tls, handshake_text(ssl, hec));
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
            if (expired()) co_return timed_out();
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
        int informational = 0;
        for (;;) {
            if (expired()) co_return read_failure(beast::error::timeout, false);
            AnswerParser parser;
            parser.header_limit(100 * 1024);
            if (hop.method == "HEAD") parser.skip(true);
            if (cap_)
                parser.body_limit(*cap_);
            else
                parser.body_limit(boost::none);
            expire(lowest, false);
            const auto hec = co_await read_head(s, buf, parser);
            if (hec) co_return read_failure(hec, false);
            const long status = parser.status;
            if (status >= 100 && status < 200 && status != 101) {
                if (++informational > kMaxInformational)
                    co_return fail(ErrorKind::Transport, "more than " +
                                                             std::to_string(kMaxInformational) +
                                                             " informational answers");
                continue;
            }
            head_status = status;
            Response resp;
            resp.status = status;
            resp.head_at = o_.time->monotonic();
            resp.headers = std::move(parser.headers);
            const auto& limit = o_.body_read_limit;
            if (limit && *limit == 0 && !parser.is_done()) resp.body_truncated = true;
            while (!resp.body_truncated && !parser.is_done()) {
                if (expired()) co_return read_failure(beast::error::timeout, true);
                expire(lowest, false);
                auto ec = co_await read_more(s, buf, parser);
                if (ec == asio::ssl::error::stream_truncated && parser.need_eof()) {
                    boost::system::error_code eof;
                    parser.put_eof(eof);
                    if (!eof) break;
                    ec = eof;
                }
                if (ec) co_return read_failure(ec, true);
                if (limit && parser.body.size() > *limit) resp.body_truncated = true;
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
    asio::any_io_executor ex_;
    // The event loop of a blocking exchange; last, so that it and whatever it still holds go
    // first.
    std::unique_ptr<asio::io_context> own_;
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

namespace {

// The request's URL, once the request is found fit to send.
tl::expected<UrlParts, HttpError> checked_request(const Request& request) {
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
    return parsed;
}

tl::expected<Response, HttpError> outcome(const Request& request, Result<Response> r) {
    if (!r) {
        HttpError error = make_error(r.error().kind, request.url, r.error().detail);
        error.set_head_status(r.error().head_status);
        return tl::unexpected(std::move(error));
    }
    return std::move(*r);
}

asio::awaitable<Result<Response>> run_exchange(const ClientOptions& options, const Request& request,
                                               UrlParts first) {
    Exchange exchange(options, request);
    if (exchange.bad_allowed()) co_return fail(ErrorKind::Build, "invalid allowed address");
    co_return co_await exchange.run_async(std::move(first));
}

}  // namespace

tl::expected<Response, HttpError> Client::send(const Request& request) const {
    auto parsed = checked_request(request);
    if (!parsed) return tl::unexpected(parsed.error());
    Exchange exchange(options_, request);
    if (exchange.bad_allowed())
        return tl::unexpected(make_error(ErrorKind::Build, request.url, "invalid allowed address"));
    return outcome(request, exchange.run(*parsed));
}

boost::asio::awaitable<tl::expected<Response, HttpError>> Client::async_send(
    Request request) const {
    auto parsed = checked_request(request);
    if (!parsed) co_return tl::unexpected(parsed.error());
    // On a strand of the caller's executor: the exchange and the relays it may start share
    // their sockets.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    Result<Response> r = fail(ErrorKind::Transport, "not run");
    try {
        r = co_await asio::co_spawn(strand, run_exchange(options_, request, std::move(*parsed)),
                                    asio::use_awaitable);
    } catch (const std::exception& e) {
        r = fail(ErrorKind::Transport, e.what());
    }
    co_return outcome(request, std::move(r));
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
