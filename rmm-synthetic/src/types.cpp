#include "rmm_synthetic/types.hpp"

#include <re2/re2.h>

#include <algorithm>

#include <rmm_base/http.hpp>
#include <rmm_base/json.hpp>
#include <rmm_base/text.hpp>

#include "rmm_synthetic/ssrf.hpp"

namespace rmm_synthetic::types {

namespace {

namespace text = rmm_base::text;

std::string type_name(const Json& v) {
    return v.type_name();
}

tl::unexpected<std::string> wrong_type(std::string_view key, std::string_view expected,
                                       const Json& v) {
    return tl::unexpected(std::string("invalid type for `") + std::string(key) + "`: expected " +
                          std::string(expected) + ", found " + type_name(v));
}

// A non-negative JSON integer (443.0 is not one).
std::optional<std::uint64_t> non_negative_int(const Json& v) {
    auto n = rmm_base::json::get_int<std::uint64_t>(v);
    if (!n) return std::nullopt;
    return *n;
}

std::uint64_t read_time_limit(const Json& config, std::uint64_t fallback) {
    auto it = config.find("timeoutMs");
    if (it == config.end()) return fallback;
    auto n = non_negative_int(*it);
    if (!n) return fallback;
    return std::clamp<std::uint64_t>(*n, 100, 10000);
}

std::string trimmed(const Json& v) {
    return std::string(text::trim(v.get_ref<const std::string&>()));
}

}  // namespace

std::string_view to_string(CheckType type) noexcept {
    switch (type) {
        case CheckType::TcpPort:
            return "tcp_port";
        case CheckType::Http:
            return "http";
        case CheckType::Process:
            return "process";
        case CheckType::LogPattern:
            return "log_pattern";
    }
    return "tcp_port";
}

std::optional<CheckType> check_type_from(std::string_view t) noexcept {
    if (t == "tcp_port") return CheckType::TcpPort;
    if (t == "http") return CheckType::Http;
    if (t == "process") return CheckType::Process;
    if (t == "log_pattern") return CheckType::LogPattern;
    return std::nullopt;
}

std::string_view to_string(CheckStatus status) noexcept {
    switch (status) {
        case CheckStatus::Ok:
            return "ok";
        case CheckStatus::Fail:
            return "fail";
        case CheckStatus::Error:
            return "error";
    }
    return "error";
}

tl::expected<CheckDef, std::string> decode_check_def(const Json& v) {
    if (!v.is_object()) return wrong_type("checks[]", "an object", v);
    CheckDef def;
    auto text_key = [&](const char* key, std::string& out) -> tl::expected<void, std::string> {
        auto it = v.find(key);
        if (it == v.end()) return tl::unexpected(std::string("missing field `") + key + "`");
        if (!it->is_string()) return wrong_type(key, "a string", *it);
        out = it->get<std::string>();
        return {};
    };
    if (auto r = text_key("id", def.id); !r) return tl::unexpected(r.error());
    if (auto r = text_key("name", def.name); !r) return tl::unexpected(r.error());
    std::string type;
    if (auto r = text_key("type", type); !r) return tl::unexpected(r.error());
    auto kind = check_type_from(type);
    if (!kind)
        return tl::unexpected("unknown variant `" + type +
                              "`, expected one of `tcp_port`, `http`, `process`, `log_pattern`");
    def.type = *kind;
    if (auto it = v.find("intervalSeconds"); it != v.end()) {
        auto n = rmm_base::json::get_int<std::uint32_t>(*it);
        if (!n)
            return tl::unexpected(std::string("invalid value for `intervalSeconds`: ") +
                                  std::string(rmm_base::json::to_string(n.error())));
        def.interval_seconds = *n;
    }
    if (auto it = v.find("enabled"); it != v.end()) {
        if (!it->is_boolean()) return wrong_type("enabled", "a boolean", *it);
        def.enabled = it->get<bool>();
    }
    if (auto it = v.find("config"); it != v.end()) def.config = *it;
    return def;
}

tl::expected<BackendChecksResponse, std::string> decode_checks_response(std::string_view body) {
    auto parsed = rmm_base::json::parse_strict(body);
    if (!parsed) return tl::unexpected(parsed.error().to_string());
    const Json& v = *parsed;
    if (!v.is_object()) return wrong_type("response", "an object", v);
    BackendChecksResponse out;
    if (auto it = v.find("checks"); it != v.end()) {
        if (!it->is_array()) return wrong_type("checks", "an array", *it);
        for (const auto& entry : *it) {
            auto def = decode_check_def(entry);
            if (!def) return tl::unexpected(def.error());
            out.checks.push_back(std::move(*def));
        }
    }
    if (auto it = v.find("configHash"); it != v.end()) {
        if (!it->is_string()) return wrong_type("configHash", "a string", *it);
        out.config_hash = it->get<std::string>();
    }
    return out;
}

std::string truncate_chars(std::string_view t, std::size_t n) {
    return std::string(text::truncate_chars(t, n));
}

tl::expected<std::unique_ptr<re2::RE2>, std::string> compile_check_regex(
    const std::string& pattern) {
    re2::RE2::Options options;
    options.set_log_errors(false);
    // RE2 gives two thirds of its budget to the compiled program.
    options.set_max_mem(static_cast<int64_t>(kRegexProgramLimit) * 3 / 2);
    auto re = std::make_unique<re2::RE2>(pattern, options);
    if (!re->ok()) return tl::unexpected(re->error());
    return re;
}

tl::expected<void, std::string> validate_log_path(std::string_view path) {
    if (!path.starts_with("/") || path.size() < 10 || !path.starts_with("/var/log/"))
        return tl::unexpected(std::string("log path must be a file under /var/log/"));
    std::size_t pos = 0;
    while (pos <= path.size()) {
        const auto slash = path.find('/', pos);
        const auto end = slash == std::string_view::npos ? path.size() : slash;
        if (path.substr(pos, end - pos) == "..")
            return tl::unexpected(std::string("log path must not contain .."));
        if (slash == std::string_view::npos) break;
        pos = slash + 1;
    }
    return {};
}

tl::expected<ParsedCheck, std::string> parse_check(const CheckDef& def) {
    const Json& c = def.config;
    if (!c.is_object()) return tl::unexpected(std::string("config must be an object"));
    switch (def.type) {
        case CheckType::TcpPort: {
            auto it = c.find("port");
            std::optional<std::uint64_t> port;
            if (it != c.end()) port = non_negative_int(*it);
            if (!port) return tl::unexpected(std::string("port required"));
            if (*port < 1 || *port > 65535)
                return tl::unexpected(std::string("port out of range (1-65535)"));
            std::string host = "127.0.0.1";
            if (auto h = c.find("host"); h != c.end() && h->is_string()) host = trimmed(*h);
            if (host.empty() || host.size() >= 254)
                return tl::unexpected(std::string("invalid host"));
            if (auto screened = ssrf::screen_host_literal(host); !screened)
                return tl::unexpected(screened.error());
            return TcpPortCheck{std::move(host), static_cast<std::uint16_t>(*port),
                                read_time_limit(c, 3000)};
        }
        case CheckType::Http: {
            auto it = c.find("url");
            if (it == c.end() || !it->is_string())
                return tl::unexpected(std::string("url required"));
            std::string url = trimmed(*it);
            if (!url.starts_with("http://") && !url.starts_with("https://"))
                return tl::unexpected(std::string("url must be http(s)"));
            if (url.size() > 2048) return tl::unexpected(std::string("url too long"));
            auto parts = rmm_base::http::parse_url_parts(url);
            if (!parts || parts->host.empty())
                return tl::unexpected(std::string("url has no host"));
            if (auto screened = ssrf::screen_host_literal(parts->host); !screened)
                return tl::unexpected(screened.error());
            HttpCheck out;
            out.url = std::move(url);
            if (auto e = c.find("expectedStatus"); e != c.end() && e->is_array()) {
                for (const auto& s : *e) {
                    auto n = non_negative_int(s);
                    if (n && *n >= 100 && *n <= 599)
                        out.expected_status.push_back(static_cast<std::uint16_t>(*n));
                }
            }
            if (auto m = c.find("mustContain"); m != c.end() && m->is_string()) {
                std::string t = trimmed(*m);
                if (!t.empty()) out.must_contain = truncate_chars(t, 200);
            }
            if (auto f = c.find("followRedirects"); f != c.end() && f->is_boolean())
                out.follow_redirects = f->get<bool>();
            out.timeout_ms = read_time_limit(c, 5000);
            return out;
        }
        case CheckType::Process: {
            std::string pattern;
            if (auto p = c.find("pattern"); p != c.end() && p->is_string()) pattern = trimmed(*p);
            const std::size_t chars = text::char_count(pattern);
            if (chars == 0 || chars > 200)
                return tl::unexpected(std::string("pattern must be 1..200 chars"));
            std::uint32_t min_count = 1;
            if (auto m = c.find("minCount"); m != c.end()) {
                if (auto n = non_negative_int(*m))
                    min_count = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(*n, 1, 1000));
            }
            return ProcessCheck{std::move(pattern), min_count};
        }
        case CheckType::LogPattern: {
            auto p = c.find("path");
            if (p == c.end() || !p->is_string())
                return tl::unexpected(std::string("path required"));
            std::string path = trimmed(*p);
            if (auto ok = validate_log_path(path); !ok) return tl::unexpected(ok.error());
            auto r = c.find("regex");
            if (r == c.end() || !r->is_string())
                return tl::unexpected(std::string("regex required"));
            std::string regex = r->get<std::string>();
            const std::size_t chars = text::char_count(regex);
            if (chars == 0 || chars > 200)
                return tl::unexpected(std::string("regex must be 1..200 chars"));
            if (auto compiled = compile_check_regex(regex); !compiled)
                return tl::unexpected("invalid regex: " + compiled.error());
            return LogPatternCheck{std::move(path), std::move(regex)};
        }
    }
    return tl::unexpected(std::string("config must be an object"));
}

Json to_json(const CheckResult& r) {
    Json o = Json::object();
    o["id"] = r.id;
    o["name"] = r.name;
    o["type"] = std::string(to_string(r.type));
    o["status"] = std::string(to_string(r.status));
    if (r.latency_ms) o["latencyMs"] = *r.latency_ms;
    if (r.detail) o["detail"] = *r.detail;
    o["consecutiveFailures"] = r.consecutive_failures;
    o["lastRunAt"] = r.last_run_at;
    return o;
}

bool json_same(const Json& a, const Json& b) {
    const bool a_int = a.is_number_integer();  // signed or unsigned
    const bool b_int = b.is_number_integer();
    if (a_int || b_int) {
        if (!(a_int && b_int)) return false;
        return a == b;
    }
    if (a.type() != b.type()) return false;
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!json_same(a[i], b[i])) return false;
        return true;
    }
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto other = b.find(it.key());
            if (other == b.end() || !json_same(it.value(), *other)) return false;
        }
        return true;
    }
    return a == b;
}

}  // namespace rmm_synthetic::types
