#include "rmm_scripts/api.hpp"

#include <set>

#include <rmm_base/crypto.hpp>
#include <rmm_base/http.hpp>
#include <rmm_base/json.hpp>
#include <rmm_base/log.hpp>
#include <rmm_base/rt/blocking_job.hpp>
#include <rmm_base/text.hpp>
#include <rmm_common/net.hpp>

namespace rmm_scripts::api {

namespace {

namespace asio = boost::asio;
namespace http = rmm_base::http;
using Json = rmm_base::json::Json;
using rmm_base::sandbox::types::ExecSpec;
using rmm_base::sandbox::types::ShellKind;

constexpr std::string_view kTarget = "rmm_scripts::api";
constexpr std::size_t kOutputChars = 65536;
constexpr std::size_t kErrorChars = 1000;

struct FieldError {
    std::string text;
};

std::string kind_of(const Json& v) {
    if (v.is_null()) return "null";
    if (v.is_boolean()) return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    if (v.is_number_integer()) return "integer `" + v.dump() + "`";
    if (v.is_number_float()) return "floating point `" + v.dump() + "`";
    if (v.is_string())
        return "string " + rmm_base::text::debug_quote(v.get_ref<const std::string&>());
    if (v.is_array()) return "sequence";
    return "map";
}

[[noreturn]] void type_error(const Json& v, const std::string& expected) {
    throw FieldError{"invalid type: " + kind_of(v) + ", expected " + expected};
}

std::string read_string(const Json& v) {
    if (!v.is_string()) type_error(v, "a string");
    return v.get<std::string>();
}

BackendPending read_job(const Json& v, const std::optional<std::string>& duplicate) {
    if (!v.is_object()) type_error(v, "struct BackendPending");
    if (duplicate) throw FieldError{"duplicate field `" + *duplicate + "`"};
    BackendPending job;
    bool has_id = false, has_shell = false, has_content = false;
    for (const auto& [key, value] : v.items()) {
        if (key == "id") {
            job.id = read_string(value);
            has_id = true;
        } else if (key == "name") {
            job.name = read_string(value);
        } else if (key == "shell") {
            job.shell = read_string(value);
            has_shell = true;
        } else if (key == "content") {
            job.content = read_string(value);
            has_content = true;
        } else if (key == "timeout_seconds") {
            if (value.is_null()) continue;
            auto n = rmm_base::json::get_int<std::uint32_t>(value);
            if (!n) {
                if (n.error() == rmm_base::json::IntError::OutOfRange)
                    throw FieldError{"invalid value: " + kind_of(value) + ", expected u32"};
                type_error(value, "u32");
            }
            job.timeout_seconds = *n;
        } else if (key == "run_as") {
            job.run_as = read_string(value);
        } else if (key == "assigned_at") {
            job.assigned_at = read_string(value);
        } else if (key == "hash_sha256") {
            job.hash_sha256 = read_string(value);
        } else if (key == "env") {
            if (!value.is_object()) type_error(value, "a map");
            for (const auto& [name, text] : value.items()) job.env[name] = read_string(text);
        }
    }
    if (!has_id) throw FieldError{"missing field `id`"};
    if (!has_shell) throw FieldError{"missing field `shell`"};
    if (!has_content) throw FieldError{"missing field `content`"};
    return job;
}

std::string trim_slashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

}  // namespace

tl::expected<std::vector<PendingRecord>, std::string> read_pending(std::string_view body) {
    // Job members may not repeat; inside `env` the last value of a repeated name stands.
    std::vector<std::optional<std::string>> duplicates;
    std::set<std::string, std::less<>> keys;
    rmm_base::json::ParseOptions options;
    // The list is held to its length (`max_list_bytes`), not to a count of values: every value
    // takes at least one byte of the body, so this bound never refuses a list of that length.
    options.max_values = std::numeric_limits<std::size_t>::max();
    options.on_event = [&](const rmm_base::json::Event& e) {
        using K = rmm_base::json::Event::Kind;
        if (e.depth == 1 && (e.kind == K::Open || e.kind == K::Scalar)) {
            duplicates.emplace_back();
            keys.clear();
        } else if (e.depth == 2 && e.kind == K::Key && !duplicates.empty()) {
            if (!keys.emplace(e.key).second && !duplicates.back())
                duplicates.back() = std::string(e.key);
        }
    };
    auto parsed = rmm_base::json::parse_bounded(body, options);
    if (!parsed) {
        // Deeper bodies are refused while they are read, before anything walks them.
        if (parsed.error().kind == rmm_base::json::ParseError::Kind::TooDeep)
            return tl::unexpected(std::string("recursion limit exceeded"));
        return tl::unexpected(parsed.error().to_string());
    }
    const Json& doc = *parsed;
    if (!doc.is_array())
        return tl::unexpected("invalid type: " + kind_of(doc) + ", expected a sequence");
    std::vector<PendingRecord> out;
    out.reserve(doc.size());
    for (std::size_t i = 0; i < doc.size(); ++i) {
        const Json& element = doc[i];
        PendingRecord rec;
        if (element.is_object()) {
            const auto it = element.find("id");
            if (it != element.end() && it->is_string()) rec.id = it->get<std::string>();
        }
        try {
            rec.job = read_job(element, i < duplicates.size() ? duplicates[i] : std::nullopt);
        } catch (const FieldError& e) {
            rec.error = e.text;
        }
        out.push_back(std::move(rec));
    }
    return out;
}

tl::expected<ExecSpec, RmmError> into_exec_spec(BackendPending job) {
    const std::string shell = rmm_base::text::to_lower_ascii(job.shell);
    ShellKind kind;
    if (shell == "bash") {
        kind = ShellKind::Bash;
    } else if (shell == "sh") {
        kind = ShellKind::Sh;
    } else if (shell == "python" || shell == "python3") {
        kind = ShellKind::Python3;
    } else if (shell == "pwsh" || shell == "powershell") {
        kind = ShellKind::Pwsh;
    } else {
        return tl::unexpected(RmmError::script_error("api: unknown shell '" + shell + "'"));
    }
    ExecSpec spec;
    if (job.run_as.empty() || job.run_as == "user") {
        spec.target_user = "veltrane-runner";
    } else if (job.run_as == "system") {
        spec.target_user = "root";
    } else {
        spec.target_user = job.run_as;
    }
    const std::string_view hash = rmm_base::text::trim(job.hash_sha256);
    if (hash.size() == 64) {
        spec.body_sha256 = rmm_base::text::to_lower_ascii(hash);
    } else {
        rmm_base::log::debug(kTarget, "",
                             {{"event", "script.hash.local_fallback"}, {"exec_id", job.id}});
        spec.body_sha256 = rmm_base::crypto::sha256_hex(job.content);
    }
    spec.timeout_secs = job.timeout_seconds.value_or(300);
    spec.execution_id = std::move(job.id);
    spec.body = std::move(job.content);
    spec.env = std::move(job.env);
    spec.shell = kind;
    return spec;
}

std::string backend_result_json(const types::ScriptResult& result, std::string_view stdout_text,
                                std::string_view stderr_text,
                                const std::optional<std::string>& error_message) {
    rmm_base::json::OrderedJson body = rmm_base::json::OrderedJson::object();
    body["exitCode"] = result.exit_code;
    body["stdout"] = std::string(rmm_base::text::truncate_chars(stdout_text, kOutputChars));
    body["stderr"] = std::string(rmm_base::text::truncate_chars(stderr_text, kOutputChars));
    body["durationSeconds"] = result.duration_ms / 1000;
    if (error_message)
        body["errorMessage"] =
            std::string(rmm_base::text::truncate_chars(*error_message, kErrorChars));
    body["timeout"] = result.timed_out;
    return rmm_base::json::dump(body);
}

struct ApiClient::Impl {
    http::Client client;
    // The same settings, but the answer's body is never read: a 2xx head is the result's
    // success, whatever follows it.
    http::Client post_client;
    std::shared_ptr<TokenProvider> tokens;
};

tl::expected<std::shared_ptr<ApiClient>, RmmError> ApiClient::create(
    std::string base_url, std::shared_ptr<TokenProvider> token_provider, ApiClientOptions options) {
    // The base is only used by the requests: one that does not parse fails each of them.
    const std::string base = trim_slashes(base_url);
    auto parsed = http::parse_url(base);
    if (parsed && !http::may_send_token(base)) {
        // Plain http to another host works as asked; the operator is told once what that
        // costs. The host is named without any user-info of the URL.
        std::string host =
            parsed->host.find(':') == std::string::npos ? parsed->host : "[" + parsed->host + "]";
        if (parsed->port) host += ":" + std::to_string(*parsed->port);
        rmm_base::log::warn(kTarget,
                            "script backend uses plain http: the bearer token travels unencrypted",
                            {{"event", "script.api.plain_http"}, {"host", host}});
    }
    http::ClientOptions o;
    o.timeout = options.timeout;
    o.connect_timeout = options.connect_timeout;
    o.user_agent = "veltrane-agent-server/rmm-scripts";
    o.max_body_bytes = options.max_list_bytes;
    http::ClientOptions post_options = o;
    post_options.body_read_limit = 0;
    auto client = http::Client::create(std::move(o));
    if (!client)
        return tl::unexpected(
            RmmError::script_error("api: build client: " + client.error().to_string()));
    auto post_client = http::Client::create(std::move(post_options));
    if (!post_client)
        return tl::unexpected(
            RmmError::script_error("api: build client: " + post_client.error().to_string()));
    auto impl = std::make_shared<Impl>(
        Impl{std::move(*client), std::move(*post_client), std::move(token_provider)});
    return std::make_shared<ApiClient>(std::move(base_url), std::move(impl));
}

asio::awaitable<tl::expected<std::vector<PendingJob>, RmmError>> ApiClient::fetch_pending(
    std::string agent_id) const {
    using R = tl::expected<std::vector<PendingJob>, RmmError>;
    auto impl = impl_;
    const std::string url =
        http::control_plane_url(base_url_, {"remote", "agents", agent_id, "scripts", "pending"});
    auto token_op = impl->tokens->get_token();
    auto token = co_await std::move(token_op);
    if (!token) co_return R(tl::unexpected(token.error()));
    auto send = [impl, url, t = std::move(*token)] {
        return impl->client.send(http::Request::get(url).with_bearer(t));
    };
    auto op = rmm_base::rt::run_blocking_job(std::move(send));
    auto sent = co_await std::move(op);
    if (!sent)
        co_return R(tl::unexpected(RmmError::script_error("api: fetch_pending: " + sent.error())));
    if (!*sent) {
        const http::HttpError& e = sent->error();
        // A failure after the head arrived: a failing status is reported as such (its body
        // is not wanted); under a 2xx head the job list could not be read.
        if (auto head = e.head_status(); head && (*head < 200 || *head > 299))
            co_return R(tl::unexpected(
                RmmError::script_error("api: fetch_pending status " + http::status_text(*head))));
        if (e.head_received() || e.kind() == http::ErrorKind::TooLarge)
            co_return R(tl::unexpected(
                RmmError::script_error("api: fetch_pending json: " + e.to_string())));
        co_return R(tl::unexpected(RmmError::script_error("api: fetch_pending: " + e.to_string())));
    }
    const http::Response& resp = **sent;
    if (!resp.is_success())
        co_return R(tl::unexpected(
            RmmError::script_error("api: fetch_pending status " + http::status_text(resp.status))));
    auto records = read_pending(resp.body);
    if (!records)
        co_return R(
            tl::unexpected(RmmError::script_error("api: fetch_pending json: " + records.error())));
    std::vector<PendingJob> jobs;
    jobs.reserve(records->size());
    for (auto& rec : *records) {
        PendingJob job;
        job.id = rec.id;
        if (!rec.job) {
            job.error = RmmError::script_error("api: fetch_pending json: " + rec.error);
        } else {
            auto spec = into_exec_spec(std::move(*rec.job));
            if (spec) {
                job.spec = std::move(*spec);
            } else {
                job.error = spec.error();
            }
        }
        jobs.push_back(std::move(job));
    }
    co_return R(std::move(jobs));
}

asio::awaitable<tl::expected<void, RmmError>> ApiClient::post_result(
    std::string agent_id, types::ScriptResult result, std::string stdout_text,
    std::string stderr_text, std::optional<std::string> error_message) const {
    using R = tl::expected<void, RmmError>;
    auto impl = impl_;
    const std::string url = http::control_plane_url(
        base_url_, {"remote", "agents", agent_id, "scripts", result.execution_id, "result"});
    auto token_op = impl->tokens->get_token();
    auto token = co_await std::move(token_op);
    if (!token) co_return R(tl::unexpected(token.error()));
    std::string body = backend_result_json(result, stdout_text, stderr_text, error_message);
    auto send = [impl, url, body = std::move(body), t = std::move(*token)] {
        return impl->post_client.send(http::Request::post_json(url, body).with_bearer(t));
    };
    auto op = rmm_base::rt::run_blocking_job(std::move(send));
    auto sent = co_await std::move(op);
    if (!sent)
        co_return R(tl::unexpected(RmmError::script_error("api: post_result: " + sent.error())));
    if (!*sent)
        co_return R(tl::unexpected(
            RmmError::script_error("api: post_result: " + sent->error().to_string())));
    if (!(*sent)->is_success())
        co_return R(tl::unexpected(RmmError::script_error("api: post_result status " +
                                                          http::status_text((*sent)->status))));
    co_return R{};
}

}  // namespace rmm_scripts::api
