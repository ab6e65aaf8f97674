// URL parsing and joining for the HTTP client: one parser decides what a caller screens and
// what the client dials.
#include <arpa/inet.h>
#include <idn2.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "rmm_base/http.hpp"

namespace rmm_base::http {

namespace {

namespace urls = boost::urls;

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = lower(c);
    return out;
}

// The default port of the schemes the client knows by name; 0 for any other.
std::uint16_t default_port(std::string_view scheme) {
    struct Known {
        std::string_view scheme;
        std::uint16_t port;
    };
    static constexpr std::array<Known, 23> kKnown{{
        {"http", 80},    {"https", 443}, {"ws", 80},     {"wss", 443},   {"ftp", 21},
        {"ftps", 990},   {"sftp", 22},   {"scp", 22},    {"ldap", 389},  {"ldaps", 636},
        {"smtp", 25},    {"smtps", 465}, {"imap", 143},  {"imaps", 993}, {"pop3", 110},
        {"pop3s", 995},  {"telnet", 23}, {"tftp", 69},   {"dict", 2628}, {"gopher", 70},
        {"gophers", 70}, {"rtsp", 554},  {"mqtt", 1883},
    }};
    for (const auto& k : kKnown)
        if (k.scheme == scheme) return k.port;
    return 0;
}

// Removes "." and ".." segments of an absolute path (RFC 3986, 5.2.4); percent-encoding is
// left as it is.
std::string remove_dot_segments(std::string_view in) {
    std::string out;
    while (!in.empty()) {
        if (in.starts_with("../")) {
            in.remove_prefix(3);
        } else if (in.starts_with("./") || in.starts_with("/./")) {
            in.remove_prefix(2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.starts_with("/../") || in == "/..") {
            in = in.size() == 3 ? std::string_view("/") : in.substr(3);
            const auto slash = out.rfind('/');
            out.erase(slash == std::string::npos ? 0 : slash);
        } else if (in == "." || in == "..") {
            in = {};
        } else {
            const auto next = in.find('/', in.front() == '/' ? 1 : 0);
            const auto seg = in.substr(0, next);
            out += seg;
            in.remove_prefix(seg.size());
        }
    }
    return out;
}

// The text with every byte of 0x80 and above percent-encoded, so that a URL written with
// international characters (in its host, path or query) parses as its encoded form.
std::string encode_non_ascii(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out += ch;
            continue;
        }
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 0x0f];
    }
    return out;
}

// An international host name (UTF-8) in its ASCII form: mapped and normalised as IDNA
// processing does (non-transitional), each label then "xn--" encoded where it needs it.
tl::expected<std::string, std::string> ascii_host(const std::string& name) {
    char* out = nullptr;
    const int rc = idn2_to_ascii_8z(name.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    if (rc != IDN2_OK || out == nullptr) {
        std::free(out);
        return tl::unexpected(std::string("bad host name"));
    }
    std::string ascii(out);
    std::free(out);
    return ascii;
}

// A host name, checked: letters, digits and "-._~" only (percent-encoding decoded first, an
// international name taken in its ASCII form), and the numeric IPv4 forms ("0x0a.1",
// "127.1", "2130706433") written out as dotted quads.
tl::expected<std::string, std::string> checked_name(const urls::url_view& u) {
    std::string name = u.host_name();
    if (name.empty()) return std::string();
    if (std::any_of(name.begin(), name.end(),
                    [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
        auto ascii = ascii_host(name);
        if (!ascii) return ascii;
        name = std::move(*ascii);
    }
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
        if (!ok) return tl::unexpected(std::string("bad host name"));
    }
    const bool numeric = std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= '0' && c <= '9') || c == '.' || c == 'x' || c == 'X' ||
               (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
    if (numeric && name.front() >= '0' && name.front() <= '9') {
        in_addr a{};
        if (inet_aton(name.c_str(), &a) != 0) {
            char buf[INET_ADDRSTRLEN] = {0};
            if (inet_ntop(AF_INET, &a, buf, sizeof buf) != nullptr) return std::string(buf);
        }
    }
    return name;
}

// Parses any absolute URL into its parts; the error is the parser's description.
tl::expected<UrlParts, std::string> split(std::string_view raw) {
    if (raw.find('\0') != std::string_view::npos)
        return tl::unexpected(std::string("embedded NUL"));
    const std::string text = encode_non_ascii(raw);
    auto r = urls::parse_uri(urls::string_view(text.data(), text.size()));
    if (!r) return tl::unexpected(std::string("malformed URL"));
    const urls::url_view& u = *r;
    UrlParts parts;
    parts.scheme = lowered(std::string_view(u.scheme().data(), u.scheme().size()));
    switch (u.host_type()) {
        case urls::host_type::ipv4:
        case urls::host_type::ipv6:
            parts.host = u.host_address();
            break;
        case urls::host_type::name: {
            auto name = checked_name(u);
            if (!name) return tl::unexpected(name.error());
            parts.host = std::move(*name);
            break;
        }
        case urls::host_type::ipvfuture:
            return tl::unexpected(std::string("bad host address"));
        default:
            break;
    }
    if (u.has_port() && !u.port().empty()) {
        const auto p = u.port();
        if (p.size() > 5 ||
            !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return tl::unexpected(std::string("port number is not between 0 and 65535"));
        const unsigned long n = std::stoul(std::string(p.data(), p.size()));
        if (n > 65535) return tl::unexpected(std::string("port number is not between 0 and 65535"));
        parts.port = static_cast<std::uint16_t>(n);
    }
    parts.effective_port = parts.port ? *parts.port : default_port(parts.scheme);
    const auto path = u.encoded_path();
    // After an authority the path is empty or begins with "/" ("http://h:8o/" is no URL).
    if (u.has_authority() && !path.empty() && path.front() != '/')
        return tl::unexpected(std::string("malformed URL"));
    parts.path = path.empty() ? std::string("/")
                              : remove_dot_segments(std::string_view(path.data(), path.size()));
    if (parts.path.empty() || parts.path.front() != '/') parts.path.insert(0, "/");
    if (u.has_query()) {
        const auto q = u.encoded_query();
        parts.query = std::string(q.data(), q.size());
    }
    parts.has_userinfo = u.has_userinfo();
    return parts;
}

}  // namespace

tl::expected<UrlParts, HttpError> parse_url(std::string_view url) {
    auto parts = split(url);
    if (!parts)
        return tl::unexpected(HttpError(ErrorKind::InvalidUrl, "invalid URL: " + parts.error()));
    if (parts->scheme != "http" && parts->scheme != "https")
        return tl::unexpected(
            HttpError(ErrorKind::InvalidUrl, "invalid URL: scheme must be http or https"));
    if (parts->host.empty())
        return tl::unexpected(HttpError(ErrorKind::InvalidUrl, "invalid URL: no host"));
    return std::move(*parts);
}

tl::expected<UrlParts, HttpError> parse_url_parts(std::string_view url) {
    auto parts = split(url);
    if (!parts) return tl::unexpected(HttpError(ErrorKind::InvalidUrl, parts.error()));
    return std::move(*parts);
}

tl::expected<std::string, HttpError> join_url(std::string_view base, std::string_view reference) {
    if (base.find('\0') != std::string_view::npos || reference.find('\0') != std::string_view::npos)
        return tl::unexpected(HttpError(ErrorKind::InvalidUrl, "embedded NUL"));
    if (auto checked = split(base); !checked)
        return tl::unexpected(HttpError(ErrorKind::InvalidUrl, checked.error()));
    const std::string base_text = encode_non_ascii(base);
    const std::string reference_text = encode_non_ascii(reference);
    auto b = urls::parse_uri(urls::string_view(base_text.data(), base_text.size()));
    auto r =
        urls::parse_uri_reference(urls::string_view(reference_text.data(), reference_text.size()));
    if (!b || !r) return tl::unexpected(HttpError(ErrorKind::InvalidUrl, "malformed URL"));
    urls::url joined(*b);
    if (!joined.resolve(*r))
        return tl::unexpected(HttpError(ErrorKind::InvalidUrl, "malformed URL"));
    const urls::url_view& j = joined;
    auto parts = split(std::string_view(j.buffer().data(), j.buffer().size()));
    if (!parts) return tl::unexpected(HttpError(ErrorKind::InvalidUrl, parts.error()));
    // Written out as the parts say: scheme lower case, numeric hosts normalised, dot segments
    // removed, an empty path as "/".
    std::string out = parts->scheme + "://";
    if (j.has_userinfo()) {
        const auto ui = j.encoded_userinfo();
        out.append(ui.data(), ui.size());
        out += '@';
    }
    out += parts->host.find(':') != std::string::npos ? "[" + parts->host + "]" : parts->host;
    if (parts->port) out += ":" + std::to_string(*parts->port);
    out += parts->path;
    if (parts->query) out += "?" + *parts->query;
    if (j.has_fragment()) {
        const auto f = j.encoded_fragment();
        out += '#';
        out.append(f.data(), f.size());
    }
    return out;
}

}  // namespace rmm_base::http
