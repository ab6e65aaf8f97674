#include "rmm_base/http.hpp"

#include <curl/curl.h>

#include <openssl/crypto.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

namespace rmm_base::http {

namespace {

bool iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) {
                   return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
               };
               return lower(x) == lower(y);
           });
}

tl::expected<void, HttpError> global_init() {
    static std::once_flag once;
    static CURLcode rc = CURLE_OK;
    std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (rc != CURLE_OK)
        return tl::unexpected(HttpError(
            ErrorKind::Build, std::string("curl init failed: ") + curl_easy_strerror(rc)));
    return {};
}

struct EasyDeleter {
    void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};
// Header lists may hold a bearer token: their strings are zeroed before they are freed.
struct SlistDeleter {
    void operator()(curl_slist* l) const noexcept {
        for (curl_slist* p = l; p != nullptr; p = p->next)
            if (p->data != nullptr) OPENSSL_cleanse(p->data, std::strlen(p->data));
        curl_slist_free_all(l);
    }
};

struct Exchange {
    Response response;
    std::optional<std::size_t> cap;
    bool too_large = false;
    // body_read_limit, and the status of the head being read / of the last complete head.
    std::optional<std::size_t> read_limit;
    long pending_status = 0;
    std::optional<long> head_status;
    const TimeSource* time = nullptr;
};

// An allowed peer address: family and its bytes (4 or 16).
struct AllowedAddr {
    int family = AF_INET;
    std::array<unsigned char, 16> bytes{};
};

std::optional<AllowedAddr> parse_allowed(const std::string& text) {
    AllowedAddr a;
    if (inet_pton(AF_INET, text.c_str(), a.bytes.data()) == 1) {
        a.family = AF_INET;
        return a;
    }
    if (inet_pton(AF_INET6, text.c_str(), a.bytes.data()) == 1) {
        a.family = AF_INET6;
        return a;
    }
    return std::nullopt;
}

// CURLOPT_OPENSOCKETFUNCTION: only the allowed addresses get a socket.
curl_socket_t open_allowed_socket(void* user, curlsocktype, struct curl_sockaddr* address) {
    const auto* allowed = static_cast<const std::vector<AllowedAddr>*>(user);
    bool ok = false;
    for (const auto& a : *allowed) {
        if (a.family != address->family) continue;
        if (a.family == AF_INET && address->addrlen >= sizeof(sockaddr_in)) {
            sockaddr_in sin{};
            std::memcpy(&sin, &address->addr, sizeof(sin));
            ok = std::memcmp(&sin.sin_addr, a.bytes.data(), 4) == 0;
        } else if (a.family == AF_INET6 && address->addrlen >= sizeof(sockaddr_in6)) {
            sockaddr_in6 sin6{};
            std::memcpy(&sin6, &address->addr, sizeof(sin6));
            ok = std::memcmp(&sin6.sin6_addr, a.bytes.data(), 16) == 0;
        }
        if (ok) break;
    }
    if (!ok) return CURL_SOCKET_BAD;
    return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

std::size_t on_body(char* data, std::size_t size, std::size_t nmemb, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    const std::size_t n = size * nmemb;
    if (ex->read_limit) {
        if (*ex->read_limit == 0 || ex->response.body_truncated) {
            ex->response.body_truncated = true;
            return 0;  // stops the transfer; not an error (see send)
        }
        if (ex->response.body.size() + n > *ex->read_limit) {
            ex->response.body.append(data, n);
            ex->response.body_truncated = true;
            return 0;
        }
    }
    if (ex->cap && ex->response.body.size() + n > *ex->cap) {
        ex->too_large = true;
        return 0;  // aborts the transfer
    }
    ex->response.body.append(data, n);
    return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t nmemb, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    const std::size_t n = size * nmemb;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        // A new response begins (after a 1xx or a followed redirect): keep only the last.
        ex->response.headers.clear();
        const auto sp = line.find(' ');
        ex->pending_status = 0;
        if (sp != std::string_view::npos) {
            for (std::size_t i = sp + 1; i < line.size() && i < sp + 4; ++i) {
                if (line[i] < '0' || line[i] > '9') break;
                ex->pending_status = ex->pending_status * 10 + (line[i] - '0');
            }
        }
        return n;
    }
    if (line.empty()) {
        // The end of a head; an informational (1xx) head is not the response's.
        if (ex->pending_status >= 200) {
            ex->head_status = ex->pending_status;
            ex->response.head_at = ex->time->monotonic();
        }
        return n;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    ex->response.headers.push_back(Header{std::string(line.substr(0, colon)), std::string(value)});
    return n;
}

// Reads the next piece of a streamed file body.
std::size_t on_read_file(char* buffer, std::size_t size, std::size_t nitems, void* user) {
    const int fd = *static_cast<int*>(user);
    for (;;) {
        const ssize_t n = ::read(fd, buffer, size * nitems);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return CURL_READFUNC_ABORT;
    }
}

ErrorKind classify(CURLcode rc) {
    switch (rc) {
        case CURLE_OPERATION_TIMEDOUT:
            return ErrorKind::Timeout;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
            return ErrorKind::Connect;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return ErrorKind::Tls;
        case CURLE_TOO_MANY_REDIRECTS:
        case CURLE_UNSUPPORTED_PROTOCOL:
            return ErrorKind::Redirect;
        case CURLE_URL_MALFORMAT:
            return ErrorKind::InvalidUrl;
        default:
            return ErrorKind::Transport;
    }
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

// The URL as shown in error texts: without user information and query (either may hold a
// credential).
std::string display_url(std::string_view url) {
    auto parts = parse_url(url);
    if (!parts) return "<invalid URL>";
    std::string host =
        parts->host.find(':') != std::string::npos ? "[" + parts->host + "]" : parts->host;
    std::string out = parts->scheme + "://" + host;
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
    if (auto ok = global_init(); !ok) return tl::unexpected(ok.error());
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
    if (auto parsed = parse_url(url); !parsed)
        return tl::unexpected(make_error(ErrorKind::InvalidUrl, url, parsed.error().message()));
    if (request.method.empty() ||
        request.method.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string::npos)
        return tl::unexpected(make_error(ErrorKind::Build, url, "invalid method"));
    for (const auto& h : request.headers) {
        if (h.name.find_first_of(":\r\n") != std::string::npos ||
            h.value.find_first_of("\r\n") != std::string::npos)
            return tl::unexpected(make_error(ErrorKind::Build, url, "invalid header"));
    }
    if (request.bearer_token && request.bearer_token->find_first_of("\r\n") != std::string::npos)
        return tl::unexpected(make_error(ErrorKind::Build, url, "invalid bearer token"));

    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy)
        return tl::unexpected(make_error(ErrorKind::Build, url, "cannot create curl handle"));
    CURL* h = easy.get();
    char errbuf[CURL_ERROR_SIZE] = {0};
    Exchange ex;
    // A quiet read limit governs the body on its own (a probe reads a prefix, whatever size
    // the server declares).
    ex.cap = options_.body_read_limit ? std::nullopt : options_.max_body_bytes;
    ex.read_limit = options_.body_read_limit;
    ex.time = options_.time;
    std::vector<AllowedAddr> allowed;
    if (options_.allowed_addresses) {
        for (const auto& a : *options_.allowed_addresses) {
            auto parsed = parse_allowed(a);
            if (!parsed)
                return tl::unexpected(make_error(ErrorKind::Build, url, "invalid allowed address"));
            allowed.push_back(*parsed);
        }
    }

    std::unique_ptr<curl_slist, SlistDeleter> headers;
    auto add_header = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (next == nullptr) return false;
        (void)headers.release();
        headers.reset(next);
        return true;
    };
    std::string auth_line;
    bool ok = true;
    for (const auto& hd : request.headers) ok = ok && add_header(hd.name + ": " + hd.value);
    if (request.bearer_token) {
        auth_line = "Authorization: Bearer " + *request.bearer_token;
        ok = ok && add_header(auth_line);
    }
    if ((request.body || request.body_file) && !request.content_type.empty())
        ok = ok && add_header("Content-Type: " + request.content_type);
    // Never wait for a "100 Continue".
    ok = ok && add_header("Expect:");
    if (!ok) return tl::unexpected(make_error(ErrorKind::Build, url, "out of memory"));

    auto set = [&](CURLoption opt, auto value) {
        if (curl_easy_setopt(h, opt, value) != CURLE_OK) ok = false;
    };
    set(CURLOPT_ERRORBUFFER, errbuf);
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
    if (options_.connect_timeout)
        set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout->count()));
    set(CURLOPT_FOLLOWLOCATION, options_.follow_redirects ? 1L : 0L);
    if (options_.follow_redirects) set(CURLOPT_MAXREDIRS, options_.max_redirects);
    if (!options_.user_agent.empty()) set(CURLOPT_USERAGENT, options_.user_agent.c_str());
    if (options_.disable_proxy) {
        set(CURLOPT_NOPROXY, "*");
        set(CURLOPT_PROXY, "");
    }
    std::unique_ptr<curl_slist, SlistDeleter> resolve;
    for (const auto& r : options_.resolve) {
        curl_slist* next = curl_slist_append(resolve.get(), r.c_str());
        if (next == nullptr)
            return tl::unexpected(make_error(ErrorKind::Build, url, "out of memory"));
        (void)resolve.release();
        resolve.reset(next);
    }
    if (resolve) set(CURLOPT_RESOLVE, resolve.get());
    if (options_.ca_file) set(CURLOPT_CAINFO, options_.ca_file->c_str());
    if (options_.allowed_addresses) {
        set(CURLOPT_OPENSOCKETFUNCTION, &open_allowed_socket);
        set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(&allowed));
    }
    // A declared length over the cap is refused before the body is read.
    if (ex.cap) set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*ex.cap));
    set(CURLOPT_HTTPHEADER, headers.get());
    set(CURLOPT_WRITEFUNCTION, &on_body);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&ex));
    set(CURLOPT_HEADERFUNCTION, &on_header);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&ex));

    int file_fd = request.body_file ? request.body_file->fd : -1;
    if (request.body_file) {
        set(CURLOPT_UPLOAD, 1L);
        set(CURLOPT_READFUNCTION, &on_read_file);
        set(CURLOPT_READDATA, static_cast<void*>(&file_fd));
        set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.body_file->length));
        if (request.method != "PUT") set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method == "GET" && !request.body) {
        set(CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        set(CURLOPT_NOBODY, 1L);
    } else {
        // Every other method sends its body (possibly empty, with Content-Length: 0).
        set(CURLOPT_POST, 1L);
        set(CURLOPT_POSTFIELDSIZE_LARGE,
            static_cast<curl_off_t>(request.body ? request.body->size() : 0));
        set(CURLOPT_POSTFIELDS, request.body ? request.body->data() : "");
        if (request.method != "POST") set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (!ok) return tl::unexpected(make_error(ErrorKind::Build, url, "curl option refused"));

    CURLcode rc = curl_easy_perform(h);
    if (!auth_line.empty()) OPENSSL_cleanse(auth_line.data(), auth_line.size());
    if (ex.too_large || (ex.cap && rc == CURLE_FILESIZE_EXCEEDED)) {
        return tl::unexpected(make_error(ErrorKind::TooLarge, url,
                                         "body exceeds " + std::to_string(*ex.cap) + " bytes"));
    }
    if (rc == CURLE_WRITE_ERROR && ex.response.body_truncated) rc = CURLE_OK;
    if (rc != CURLE_OK) {
        std::string detail = curl_easy_strerror(rc);
        if (errbuf[0] != '\0') {
            std::string eb(errbuf);
            while (!eb.empty() && (eb.back() == '\n' || eb.back() == '\r')) eb.pop_back();
            detail += ": " + eb;
        }
        HttpError error = make_error(classify(rc), url, detail);
        error.set_head_status(ex.head_status);
        return tl::unexpected(std::move(error));
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    ex.response.status = status;
    return std::move(ex.response);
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
