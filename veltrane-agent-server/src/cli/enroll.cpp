// `veltrane-agent-server enroll`: registration with the control plane, approval polling and
// finalisation (access token into the credential store, identity file written).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <iostream>
#include <thread>

#include <openssl/crypto.h>

#include <rmm_base/io_error.hpp>
#include <rmm_base/json.hpp>
#include <rmm_base/log.hpp>
#include <rmm_base/process.hpp>
#include <rmm_base/text.hpp>
#include <rmm_common/ids.hpp>
#include <rmm_credentials/init.hpp>

#include "veltrane_agent_server/cli/enroll_flow.hpp"
#include "veltrane_agent_server/settings.hpp"

namespace veltrane_agent_server::cli::enroll {

namespace fs = std::filesystem;
namespace http = rmm_base::http;
namespace text = rmm_base::text;
namespace log = rmm_base::log;

namespace {

constexpr std::string_view kTarget = "veltrane_agent_server::cli::enroll";
constexpr std::size_t kRegisterExcerpt = 200;
constexpr std::size_t kPollExcerpt = 120;
// What an agent or tenant id from the server must look like, as its refusal says.
constexpr std::string_view kIdShape =
    "expected 1 to 128 bytes without '.', '*', '>', '/', white space or control characters";

AppError err(std::string message) {
    return AppError(std::move(message));
}

std::ostream& progress_of(const EnrollConfig& config) {
    return config.progress ? *config.progress : std::cerr;
}

void say(const EnrollConfig& config, std::string_view line) {
    std::ostream& out = progress_of(config);
    out << line << '\n';
    out.flush();
}

// An id handed out by the server must be one subject token and one path segment (the
// daemon's identity reader takes the same ids).
tl::expected<void, AppError> check_server_id(const std::optional<std::string>& id,
                                             std::string_view field) {
    if (!id || rmm_common::ids::is_safe_id(*id)) return {};
    return tl::unexpected(
        err("server sent an invalid " + std::string(field) + " (" + std::string(kIdShape) + ")"));
}

// An optional string member: absent or null gives none; another type is an error.
tl::expected<std::optional<std::string>, std::string> opt_string(const rmm_base::json::Json& obj,
                                                                 const char* name) {
    auto it = obj.find(name);
    if (it == obj.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string())
        return tl::unexpected(std::string("invalid type: ") + it->type_name() +
                              ", expected a string for `" + name + "`");
    return std::optional<std::string>(it->get<std::string>());
}

tl::expected<std::string, std::string> req_string(const rmm_base::json::Json& obj,
                                                  const char* name) {
    auto it = obj.find(name);
    if (it == obj.end()) return tl::unexpected(std::string("missing field `") + name + "`");
    if (!it->is_string())
        return tl::unexpected(std::string("invalid type: ") + it->type_name() +
                              ", expected a string for `" + name + "`");
    return it->get<std::string>();
}

struct RegisterResponse {
    std::string status;
    std::optional<std::string> enrollment_id;
    std::optional<std::string> message;
};

tl::expected<RegisterResponse, std::string> parse_register_response(std::string_view body) {
    auto doc = rmm_base::json::parse_strict(body);
    if (!doc) return tl::unexpected(doc.error().to_string());
    if (!doc->is_object())
        return tl::unexpected(std::string("invalid type: ") + doc->type_name() +
                              ", expected struct RegisterResponse");
    RegisterResponse r;
    auto status = req_string(*doc, "status");
    if (!status) return tl::unexpected(status.error());
    r.status = std::move(*status);
    auto id = opt_string(*doc, "enrollmentId");
    if (!id) return tl::unexpected(id.error());
    r.enrollment_id = std::move(*id);
    auto msg = opt_string(*doc, "message");
    if (!msg) return tl::unexpected(msg.error());
    r.message = std::move(*msg);
    return r;
}

bool identity_present(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

AppResult finalize(const StatusResponse& approved, std::string_view server,
                   const EnrollConfig& config) {
    auto agent_id = require_nonblank(approved.agent_id, "agentId");
    if (!agent_id) return tl::unexpected(agent_id.error());
    auto credential_id = require_nonblank(approved.credential_id, "credentialId");
    if (!credential_id) return tl::unexpected(credential_id.error());
    auto access_token = require_nonblank(approved.access_token, "accessToken");
    if (!access_token) return tl::unexpected(access_token.error());
    // The agent and tenant ids form subjects and paths. Checked before anything is stored:
    // a refused id leaves no trace on disk.
    for (const auto& [id, field] :
         {std::pair{&approved.agent_id, "agentId"}, std::pair{&approved.tenant_id, "tenantId"}}) {
        if (auto ok = check_server_id(*id, field); !ok) {
            OPENSSL_cleanse(access_token->data(), access_token->size());
            return tl::unexpected(ok.error());
        }
    }

    {
        auto store = rmm_credentials::init::init_default(config.config_dir, config.store);
        if (!store) {
            OPENSSL_cleanse(access_token->data(), access_token->size());
            return tl::unexpected(err("init credential store: " + store.error().to_string()));
        }
        auto stored =
            (*store)->store(kCredentialName, rmm_credentials::Passphrase(std::move(*access_token)));
        if (!access_token->empty()) OPENSSL_cleanse(access_token->data(), access_token->size());
        if (!stored)
            return tl::unexpected(err("seal bootstrap_token: " + stored.error().to_string()));
    }

    Identity identity;
    identity.agent_id = *agent_id;
    identity.tenant_id = approved.tenant_id;
    identity.client_id = approved.client_id;
    identity.asset_id = approved.asset_id;
    identity.credential_id = *credential_id;
    identity.server = std::string(server);
    identity.enrolled_at = format_enrolled_at(config.time->now());
    identity.signing_public_key = approved.signing_public_key;
    identity.signing_key_id = approved.signing_key_id;
    if (auto written = write_identity(config.identity_path, identity); !written)
        return tl::unexpected(
            AppError(written.error()).context("write " + config.identity_path.string()));

    log::info(kTarget, "",
              {{"event", "enroll.success"},
               {"agent_id", identity.agent_id},
               {"identity_path", config.identity_path}});
    std::ostream& out = progress_of(config);
    out << '\n'
        << "✔ Enrollment approved.\n"
        << "  Agent ID:      " << identity.agent_id << '\n'
        << "  Identity file: " << config.identity_path.string() << '\n'
        << "  Next:          sudo systemctl start veltrane-agent-server\n";
    out.flush();
    return {};
}

}  // namespace

std::string_view trim_server(std::string_view server) {
    while (!server.empty() && server.back() == '/') server.remove_suffix(1);
    return server;
}

std::string body_excerpt(std::string_view body, std::size_t limit) {
    if (body.size() <= limit) return std::string(body);
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xc0) == 0x80) --cut;
    return std::string(body.substr(0, cut)) + "… (" + std::to_string(body.size()) + " bytes)";
}

AppResult check_server_url(std::string_view server) {
    static const std::string kRefused =
        "--server must be an https:// URL (http:// allowed only for localhost)";
    // Any https URL passes here; one the client cannot use fails at the first request, with
    // the client's reason.
    if (server.starts_with("https://")) return {};
    if (!server.starts_with("http://")) return tl::unexpected(err(kRefused));
    // Plain http only to this machine, judged by the parsed host (a prefix test would let
    // http://localhost.example carry the install token away).
    auto parts = http::parse_url(server);
    if (parts && parts->scheme == "http" && !parts->has_userinfo &&
        (parts->host == "localhost" || parts->host == "127.0.0.1"))
        return {};
    return tl::unexpected(err(kRefused));
}

AppResult check_install_token(std::string_view token) {
    const bool valid = token.size() == 32 && std::all_of(token.begin(), token.end(), [](char c) {
                           return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '9');
                       });
    if (valid) return {};
    // The token itself is a secret and stays out of the text; its length in characters is
    // shown.
    return tl::unexpected(err("install token must be 32 characters from the set [A-Z2-9], got " +
                              std::to_string(text::char_count(token)) + " chars"));
}

tl::expected<std::string, AppError> read_code_from_fd(std::int32_t fd) {
    if (fd < 0)
        return tl::unexpected(
            err("--code-fd must be a non-negative file descriptor, got " + std::to_string(fd)));
    std::string data;
    int read_errno = 0;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            read_errno = errno;
            break;
        }
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
        if (data.size() > 64 * 1024) {
            read_errno = EFBIG;
            break;
        }
    }
    OPENSSL_cleanse(buf, sizeof buf);
    ::close(fd);
    auto wipe = [&] {
        if (!data.empty()) OPENSSL_cleanse(data.data(), data.size());
    };
    if (read_errno != 0) {
        wipe();
        return tl::unexpected(
            AppError(rmm_base::io_error_text(read_errno)).context("read code from fd"));
    }
    if (!text::is_utf8(data)) {
        wipe();
        return tl::unexpected(
            AppError("stream did not contain valid UTF-8").context("read code from fd"));
    }
    std::string token = text::to_upper_ascii(text::trim(data));
    wipe();
    return token;
}

tl::expected<std::string, AppError> require_nonblank(const std::optional<std::string>& value,
                                                     std::string_view name) {
    if (!value) return tl::unexpected(err("APPROVED response missing " + std::string(name)));
    if (text::trim(*value).empty())
        return tl::unexpected(
            err("APPROVED response field " + std::string(name) + " is empty/whitespace"));
    return *value;
}

tl::expected<StatusResponse, std::string> parse_status_response(std::string_view body) {
    auto doc = rmm_base::json::parse_strict(body);
    if (!doc) return tl::unexpected(doc.error().to_string());
    if (!doc->is_object())
        return tl::unexpected(std::string("invalid type: ") + doc->type_name() +
                              ", expected struct StatusResponse");
    StatusResponse r;
    auto status = req_string(*doc, "status");
    if (!status) return tl::unexpected(status.error());
    r.status = std::move(*status);
    struct Field {
        const char* name;
        std::optional<std::string> StatusResponse::*member;
    };
    static const Field kFields[] = {
        {"agentId", &StatusResponse::agent_id},
        {"credentialId", &StatusResponse::credential_id},
        {"accessToken", &StatusResponse::access_token},
        {"accessTokenExpiresAt", &StatusResponse::access_token_expires_at},
        {"clientId", &StatusResponse::client_id},
        {"assetId", &StatusResponse::asset_id},
        {"tenantId", &StatusResponse::tenant_id},
        {"signingPublicKey", &StatusResponse::signing_public_key},
        {"signingKeyId", &StatusResponse::signing_key_id},
    };
    for (const auto& f : kFields) {
        auto v = opt_string(*doc, f.name);
        if (!v) return tl::unexpected(v.error());
        r.*(f.member) = std::move(*v);
    }
    return r;
}

tl::expected<RegisterOutcome, AppError> interpret_register_response(std::uint16_t status,
                                                                    std::string_view body) {
    if (status == 409) {
        auto doc = rmm_base::json::parse_strict(body);
        if (doc && doc->is_object()) {
            auto code = doc->find("code");
            auto id = doc->find("enrollmentId");
            if (code != doc->end() && code->is_string() &&
                code->get<std::string>() == "ALREADY_PENDING" && id != doc->end() &&
                id->is_string() && !text::trim(id->get_ref<const std::string&>()).empty()) {
                return RegisterOutcome{RegisterOutcome::Kind::AlreadyPending,
                                       id->get<std::string>()};
            }
        }
    } else if (status >= 200 && status <= 299) {
        auto parsed = parse_register_response(body);
        if (!parsed)
            return tl::unexpected(
                AppError(parsed.error())
                    .context("parse register response: " + body_excerpt(body, kRegisterExcerpt)));
        if (parsed->status != "PENDING_REVIEW") {
            const std::string shown =
                parsed->message ? "Some(" + text::debug_quote(*parsed->message) + ")" : "None";
            return tl::unexpected(err("register unexpected status '" + parsed->status +
                                      "' (message: " + shown + ")"));
        }
        if (!parsed->enrollment_id)
            return tl::unexpected(err("register response missing enrollmentId"));
        return RegisterOutcome{RegisterOutcome::Kind::Submitted, std::move(*parsed->enrollment_id)};
    }
    return tl::unexpected(err("register HTTP " + std::to_string(status) + ": " +
                              body_excerpt(body, kRegisterExcerpt)));
}

tl::expected<http::Client, AppError> build_http_client(const EnrollConfig& config) {
    http::ClientOptions options;
    options.timeout = config.http_timeout;
    options.user_agent = std::string(kUserAgent);
    options.follow_redirects = false;
    auto client = http::Client::create(std::move(options));
    if (!client)
        return tl::unexpected(AppError(client.error().to_string()).context("build http client"));
    return std::move(*client);
}

AppResult poll_and_finalize(const http::Client& client, std::string_view server,
                            std::string_view enrollment_id, const EnrollConfig& config) {
    const std::string url = http::control_plane_url(
        server, {"remote", "enrollments", "register", enrollment_id, "status"});
    for (unsigned i = 0; i < config.max_attempts; ++i) {
        std::this_thread::sleep_for(config.poll_interval);
        auto resp = client.send(http::Request::get(url));
        if (!resp) return tl::unexpected(AppError(resp.error().to_string()).context("GET status"));
        if (!resp->is_success()) {
            log::warn(kTarget, "",
                      {{"event", "enroll.poll.http_error"},
                       {"status", resp->status},
                       {"attempt", i + 1}});
            continue;
        }
        auto parsed = parse_status_response(resp->body);
        if (!parsed) {
            log::warn(kTarget, "",
                      {{"event", "enroll.poll.parse_error"},
                       {"err", parsed.error()},
                       {"body", body_excerpt(resp->body, kPollExcerpt)}});
            continue;
        }
        const std::string& status = parsed->status;
        if (status == "REJECTED" || status == "REVOKED" || status == "EXPIRED")
            return tl::unexpected(err("enrollment " + text::to_lower_ascii(status) + " by admin"));
        if (status == "APPROVED") return finalize(*parsed, server, config);
        if (status == "PENDING_REVIEW") {
            if (i % 10 == 0)
                say(config,
                    "  … still pending admin approval (attempt " + std::to_string(i + 1) + ")");
            continue;
        }
        log::warn(kTarget, "", {{"event", "enroll.poll.unknown_status"}, {"status", status}});
    }
    return tl::unexpected(err("timeout waiting for admin approval (" +
                              std::to_string(config.max_attempts) + " attempts)"));
}

AppResult run(const EnrollArgs& args, const EnrollConfig& config) {
    if (!args.code_fd && !args.install_token && !args.enrollment_id)
        return tl::unexpected(
            err("provide --install-token <TOKEN>, --code-fd <FD>, or --enrollment-id <ID>"));
    if (auto ok = check_server_url(args.server); !ok) return ok;
    if (identity_present(config.identity_path))
        return tl::unexpected(err("already enrolled — " + config.identity_path.string() +
                                  " exists. Remove it first if you intend to re-enroll."));

    if (args.enrollment_id) {
        log::info(kTarget, "",
                  {{"event", "enroll.resume"},
                   {"enrollment_id", *args.enrollment_id},
                   {"server", args.server}});
        say(config, "Resuming enrollment id=" + *args.enrollment_id);
        auto client = build_http_client(config);
        if (!client) return tl::unexpected(client.error());
        return poll_and_finalize(*client, args.server, *args.enrollment_id, config);
    }

    std::string token;
    if (args.install_token) {
        token = text::to_upper_ascii(text::trim(*args.install_token));
    } else {
        auto read = read_code_from_fd(*args.code_fd);
        if (!read) return tl::unexpected(read.error());
        token = std::move(*read);
    }
    struct Wipe {
        std::string& s;
        ~Wipe() {
            if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
        }
    } wipe_token{token};
    if (auto ok = check_install_token(token); !ok) return ok;

    const DeviceFacts profile = gather_device_profile(config.profile);
    log::info(kTarget, "",
              {{"event", "enroll.begin"},
               {"server", args.server},
               {"hostname", profile.hostname},
               {"os", profile.os_type}});
    auto client = build_http_client(config);
    if (!client) return tl::unexpected(client.error());

    nlohmann::ordered_json body;
    body["installToken"] = token;
    body["deviceProfile"] = device_profile_json(profile);
    body["agentVersion"] = std::string(kAgentVersion);
    std::string body_text = rmm_base::json::dump(body);
    {
        auto& copy = body["installToken"].get_ref<std::string&>();
        OPENSSL_cleanse(copy.data(), copy.size());
    }
    const std::string url =
        http::control_plane_url(args.server, {"remote", "enrollments", "register"});
    http::Request request = http::Request::post_json(url, std::move(body_text));
    auto resp = client->send(request);
    if (request.body && !request.body->empty())
        OPENSSL_cleanse(request.body->data(), request.body->size());
    if (!resp) return tl::unexpected(AppError(resp.error().to_string()).context("POST register"));

    auto outcome =
        interpret_register_response(static_cast<std::uint16_t>(resp->status), resp->body);
    if (!outcome) return tl::unexpected(outcome.error());
    if (outcome->kind == RegisterOutcome::Kind::AlreadyPending) {
        log::info(kTarget, "device already awaiting approval — resuming poll",
                  {{"event", "enroll.already_pending"}, {"enrollment_id", outcome->enrollment_id}});
        say(config, "Device already awaiting approval (id=" + outcome->enrollment_id +
                        "). Resuming poll for admin approval…");
    } else {
        log::info(kTarget, "waiting for admin approval in MSP portal…",
                  {{"event", "enroll.pending_review"}, {"enrollment_id", outcome->enrollment_id}});
        say(config, "Enrollment submitted (id=" + outcome->enrollment_id +
                        "). Waiting for admin approval in the MSP portal…");
    }
    return poll_and_finalize(*client, args.server, outcome->enrollment_id, config);
}

AppResult run(const EnrollArgs& args) {
    EnrollConfig config;
    config.profile.search_path = process_environment()("PATH");
    return run(args, config);
}

}  // namespace veltrane_agent_server::cli::enroll
