#include "rmm_diagnostic/upload.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <rmm_base/io_error.hpp>
#include <rmm_base/rt/blocking_job.hpp>
#include <rmm_base/text.hpp>

namespace rmm_diagnostic::upload {

namespace http = rmm_base::http;
namespace net = rmm_common::netclass;
using error::DiagnosticError;

namespace {

DiagnosticError refused(std::string text) {
    return DiagnosticError::upload(std::move(text));
}

}  // namespace

bool screen_address(const net::IpAddr& addr) noexcept {
    return !net::is_private_or_relays_to_private(addr);
}

tl::expected<std::vector<net::IpAddr>, std::string> system_resolve(const std::string& host,
                                                                   std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const std::string service = std::to_string(port);
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    if (rc != 0) {
        std::string text = rc == EAI_SYSTEM ? rmm_base::io_error_text(errno) : ::gai_strerror(rc);
        return tl::unexpected(std::move(text));
    }
    std::vector<net::IpAddr> out;
    for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
        if (p->ai_family == AF_INET) {
            const auto* sa = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
            std::array<std::uint8_t, 4> b{};
            std::memcpy(b.data(), &sa->sin_addr, 4);
            out.push_back(net::IpAddr::v4(b));
        } else if (p->ai_family == AF_INET6) {
            const auto* sa = reinterpret_cast<const sockaddr_in6*>(p->ai_addr);
            std::array<std::uint8_t, 16> b{};
            std::memcpy(b.data(), &sa->sin6_addr, 16);
            out.push_back(net::IpAddr::v6(b));
        }
    }
    ::freeaddrinfo(res);
    return out;
}

tl::expected<http::UrlParts, DiagnosticError> precheck_upload_url(
    std::string_view url, const std::optional<std::string>& enrolled_domain) {
    auto parsed = http::parse_url(url);
    if (!parsed) {
        const std::string& m = parsed.error().message();
        if (m.find("scheme must be http or https") != std::string::npos)
            return tl::unexpected(refused("upload_url must use https"));
        if (m.find("no host") != std::string::npos)
            return tl::unexpected(refused("upload_url has no host"));
        return tl::unexpected(refused("invalid upload_url: " + m));
    }
    parsed->host = rmm_base::text::to_lower_ascii(parsed->host);
    if (parsed->scheme != "https") return tl::unexpected(refused("upload_url must use https"));
    if (parsed->host.empty()) return tl::unexpected(refused("upload_url has no host"));
    if (net::parse_ip(parsed->host))
        return tl::unexpected(refused("upload_url host must be a DNS name, not an IP literal"));
    if (enrolled_domain && !enrolled_domain->empty()) {
        const std::string domain = rmm_base::text::to_lower_ascii(*enrolled_domain);
        const std::string& host = parsed->host;
        const bool under =
            host == domain || (host.size() > domain.size() + 1 && host.ends_with(domain) &&
                               host[host.size() - domain.size() - 1] == '.');
        if (!under)
            return tl::unexpected(refused("upload_url host '" + host +
                                          "' is not under the enrolled domain '" +
                                          *enrolled_domain + "'"));
    }
    return std::move(*parsed);
}

boost::asio::awaitable<tl::expected<types::UploadOutcome, DiagnosticError>> upload_bundle(
    std::string url, std::optional<std::string> enrolled_domain, std::filesystem::path path,
    std::uint64_t size_bytes, UploadDeps deps) {
    using Result = tl::expected<types::UploadOutcome, DiagnosticError>;
    auto parts = precheck_upload_url(url, enrolled_domain);
    if (!parts) co_return Result(tl::unexpected(parts.error()));
    const std::string host = parts->host;
    const std::uint16_t port = parts->port.value_or(443);

    const Resolver* resolver = &deps.resolve;
    auto resolve_job = [resolver, host, port] { return (*resolver)(host, port); };
    auto resolve_op = rmm_base::rt::run_blocking_job(resolve_job);
    auto resolved = co_await std::move(resolve_op);
    if (!resolved)
        co_return Result(
            tl::unexpected(refused("upload_url dns resolution failed: " + resolved.error())));
    if (!*resolved)
        co_return Result(
            tl::unexpected(refused("upload_url dns resolution failed: " + resolved->error())));
    const std::vector<net::IpAddr>& addrs = **resolved;
    if (addrs.empty())
        co_return Result(tl::unexpected(refused("upload_url did not resolve to any address")));
    std::string pinned = host + ":" + std::to_string(port) + ":";
    for (std::size_t i = 0; i < addrs.size(); ++i) {
        const std::string text = net::to_string(addrs[i]);
        if (!deps.screen(addrs[i]))
            co_return Result(
                tl::unexpected(refused("upload_url resolves to blocked internal address " + text)));
        if (i > 0) pinned += ",";
        pinned += addrs[i].is_v6() ? "[" + text + "]" : text;
    }

    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        co_return Result(tl::unexpected(DiagnosticError::io(rmm_base::io_error_text(errno))));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    http::ClientOptions options;
    options.timeout = std::chrono::seconds(300);
    options.follow_redirects = false;
    options.disable_proxy = true;
    options.resolve = {pinned};
    // The answer's body serves only the first 512 characters of a refusal's reason: reading
    // stops after 64 KiB, whatever the server sends.
    options.body_read_limit = std::size_t{64} * 1024;
    options.ca_file = deps.ca_file;
    auto client = http::Client::create(std::move(options));
    if (!client) co_return Result(tl::unexpected(refused(client.error().to_string())));

    http::Request request = http::Request::put_file(url, fd, size_bytes, "application/gzip");
    const http::Client* c = &*client;
    const http::Request* req = &request;
    auto send_job = [c, req] { return c->send(*req); };
    auto send_op = rmm_base::rt::run_blocking_job(send_job);
    auto sent = co_await std::move(send_op);
    if (!sent) co_return Result(types::UploadOutcome(types::UploadFailed{sent.error()}));
    if (!*sent)
        co_return Result(types::UploadOutcome(types::UploadFailed{sent->error().to_string()}));
    const http::Response& resp = **sent;
    if (resp.is_success())
        co_return Result(
            types::UploadOutcome(types::UploadSucceeded{static_cast<std::uint16_t>(resp.status)}));
    const std::string body = rmm_base::text::to_utf8_lossy(resp.body);
    const std::string kept(rmm_base::text::truncate_chars(body, 512));
    co_return Result(types::UploadOutcome(
        types::UploadFailed{"http " + std::to_string(resp.status) + " \u2014 " + kept}));
}

}  // namespace rmm_diagnostic::upload
