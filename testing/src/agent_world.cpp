#include "rmm_testing/agent_world.hpp"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include <rmm_base/text.hpp>
#include <rmm_base/time.hpp>

namespace rmm_testing {

namespace {

namespace fs = std::filesystem;

std::string make_dir() {
    std::string tmpl = (fs::temp_directory_path() / "agent-world-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    return tmpl;
}

}  // namespace

AgentWorld::AgentWorld(AgentWorldOptions options)
    : options_(std::move(options)),
      dir_(make_dir()),
      operator_(NatsOperator::create("world-operator")),
      account_(operator_.create_account("tenant")),
      signing_key_(CommandSigningKey::generate()) {
    NatsServerOptions nats_options;
    nats_options.operator_mode =
        NatsServerOperatorMode{operator_.jwt, {{account_.key.public_key, account_.jwt}}};
    nats_ = std::make_unique<NatsServer>(nats_options);
    nats_->start();
    cp_ = std::make_unique<FakeControlPlane>();
    relay_ = std::make_unique<FakeRelayWs>();
    relay_->set_heartbeat_responses(true);
    notify_ = std::make_unique<FakeNotifySocket>();

    const std::string base = "/api/v2/remote/";
    cp_->respond(
        "POST", base + "enrollments/register",
        FakeResponse::json(201, R"({"status":"PENDING_REVIEW","enrollmentId":"world-1"})"));
    const std::string public_key = rmm_base::text::base64_encode(
        std::string_view(reinterpret_cast<const char*>(signing_key_.public_key.data()),
                         signing_key_.public_key.size()));
    const nlohmann::json approved = {
        {"status", "APPROVED"},         {"agentId", kAgent},
        {"credentialId", "cred-world"}, {"accessToken", "world-access-token"},
        {"tenantId", kTenant},          {"signingPublicKey", public_key},
        {"signingKeyId", kSigningKeyId}};
    approved_body_ = approved.dump();
    cp_->respond("GET", base + "enrollments/register/world-1/status",
                 FakeResponse::json(200, approved_body_));

    // Every call issues a fresh user with the configured lifetime.
    cp_->route(
        "POST", base + "agents/" + std::string(kAgent) + "/nats-creds",
        [this](const RecordedRequest& req) {
            if (req.header("Authorization") != "Bearer world-access-token")
                return FakeResponse::json(401, "{}");
            const auto expires = std::chrono::system_clock::now() + options_.user_jwt_lifetime;
            const std::int64_t exp =
                std::chrono::duration_cast<std::chrono::seconds>(expires.time_since_epoch())
                    .count();
            NatsUser user = account_.create_user("agent", {}, exp);
            {
                std::lock_guard lock(mu_);
                issued_.push_back(user.jwt);
            }
            const nlohmann::json body = {
                {"jwt", user.jwt},
                {"seed", user.key.seed},
                {"expiresAt", rmm_base::time::format_rfc3339(
                                  rmm_base::time::now() + options_.user_jwt_lifetime, 0)},
                {"subjectSchemes", {std::string("tenant.") + kTenant + ".agent." + kAgent + ".>"}}};
            return FakeResponse::json(200, body.dump());
        });
    cp_->respond("GET", base + "agents/" + std::string(kAgent) + "/whoami",
                 FakeResponse::json(200, nlohmann::json{{"ip", options_.whoami_ip}}.dump()));
    cp_->respond("GET", "/offnet/whoami",
                 FakeResponse::json(200, nlohmann::json{{"ip", options_.offnet_ip}}.dump()));

    const NatsUser harness = account_.create_user("harness");
    const fs::path creds = dir_ / "harness.creds";
    std::ofstream(creds) << creds_file_text(harness.jwt, harness.key.seed);
    peer_ = std::make_unique<HarnessPeer>(nats_->client_url(), creds);

    const std::string api = cp_->base_url() + "/api/v2";
    MountNsOptions agent_options;
    agent_options.program = options_.program;
    agent_options.args = {"daemon"};
    agent_options.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                         "TMPDIR=" + dir_.string(),
                         "JOURNAL_STREAM=1",
                         "NO_COLOR=1",
                         "VELTRANE_LOG=" + options_.log_filter,
                         notify_->env_entry(),
                         "VELTRANE_RELAY_URL=" + relay_->url(),
                         "VELTRANE_RELAY_URL_HTTP=" + api,
                         "VELTRANE_API_URL=" + api,
                         "VELTRANE_STUN_SERVER=127.0.0.1:9",
                         "VELTRANE_PUBLIC_IP_OFFNET_URL=" + cp_->base_url() + "/offnet/whoami"};
    const std::string nats_url = options_.nats_front  ? options_.nats_front(*nats_)
                                 : options_.nats_host ? "ws://" + *options_.nats_host + ":" +
                                                            std::to_string(nats_->ws_port())
                                                      : nats_->ws_url();
    if (!options_.nats_url_in_relay_file)
        agent_options.env.push_back("VELTRANE_NATS_URL=" + nats_url);
    for (const auto& e : options_.extra_env) agent_options.env.push_back(e);
    // What the agent's package managers write (the patch scan's caches and lists, databases,
    // logs) stays in its namespace: the state directories lie under overlays, besides those
    // the caller asks for.
    agent_options.overlays = options_.overlays;
    for (const std::string dir : {"/var/cache", "/var/lib", "/var/log"}) {
        bool covered = false;
        for (const auto& o : options_.overlays)
            covered = covered || dir == o || dir.rfind(o + "/", 0) == 0 || o == "/";
        if (!covered) agent_options.overlays.push_back(dir);
    }
    agent_options.keep_namespace = true;
    // The directories a package install creates, then the enrollment (after the caller's
    // setup and staged files: see `start`).
    enroll_setup_ = {
        "mkdir -p /var/opt/veltrane/agent-server/cache /var/opt/veltrane/agent-server/watchdog",
        sh_quote(options_.program) + " enroll --server " + sh_quote(api + "/") + " --code " +
            kEnrollmentCode};
    agent_ = std::make_unique<MountNsProcess>(std::move(agent_options));
    // A daemon that died ends the wait for its notifications at once, saying how it ended.
    notify_->set_give_up([agent = agent_.get(), said = false]() mutable {
        if (!agent->has_exited()) return false;
        if (!said) {
            said = true;
            std::string err = agent->stderr_text();
            if (err.size() > 4000) err = "..." + err.substr(err.size() - 4000);
            std::cerr << "agent " << agent->exit_text() << "; its standard error:\n"
                      << err << std::endl;
        }
        return true;
    });
    if (options_.nats_url_in_relay_file)
        agent_->stage_file("/etc/opt/veltrane/agent-server/nats-relay-url.txt", nats_url + "\n");
    if (options_.enforce_signing) {
        agent_->stage_file("/etc/opt/veltrane/agent-server/command-signing-mode.txt", "enforce\n");
    }
}

AgentWorld::~AgentWorld() {
    agent_.reset();
    peer_.reset();
    relay_.reset();
    cp_.reset();
    nats_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

void AgentWorld::stage_file(const std::string& path, const std::string& content, mode_t mode) {
    if (!fs::path(path).is_absolute()) throw std::invalid_argument("staged path not absolute");
    const fs::path source = dir_ / "staged" / std::to_string(staged_setup_.size());
    fs::create_directories(source.parent_path());
    std::ofstream(source, std::ios::binary | std::ios::trunc) << content;
    char octal[8];
    std::snprintf(octal, sizeof octal, "%o", static_cast<unsigned>(mode & 07777));
    // Placed only where the namespace's own mounts hold it (the private /etc, /run and root's
    // home, the product roots, the overlays, a tmpfs of the setup's): a path that would reach
    // the host's files ends the start with the reason. One command a line, so that any
    // failure ends the script.
    const std::string target = sh_quote(path);
    staged_setup_.push_back("refuse_host_path " + target + "\nmkdir -p " +
                            sh_quote(fs::path(path).parent_path().string()) + "\ncp " +
                            sh_quote(source.string()) + " " + target + "\nchmod " + octal + " " +
                            target);
}

void AgentWorld::hold_enrollment_once() {
    cp_->respond_sequence("GET", "/api/v2/remote/enrollments/register/world-1/status",
                          {FakeResponse::json(200, R"({"status":"PENDING_REVIEW"})"),
                           FakeResponse::json(200, approved_body_)});
}

bool AgentWorld::start() {
    // Root's home and /run are the namespace's own (see MountNsProcess): what the agent's
    // tools write there, rpm's database and the firewall front ends' lock files among them,
    // never reaches the host.
    std::vector<std::string> setup = options_.setup;
    setup.insert(setup.end(), staged_setup_.begin(), staged_setup_.end());
    setup.insert(setup.end(), enroll_setup_.begin(), enroll_setup_.end());
    agent_->set_setup(std::move(setup));
    return agent_->start();
}

std::optional<int> AgentWorld::restart_daemon(int sig, std::chrono::milliseconds timeout) {
    if (!agent_->signal(sig)) return std::nullopt;
    const auto status = agent_->wait_for_exit(timeout);
    if (!status) return std::nullopt;
    if (!agent_->restart({"daemon"})) return std::nullopt;
    return status;
}

NsCommandResult AgentWorld::run_in_agent(const std::string& command) const {
    return agent_->run_inside(command);
}

std::string AgentWorld::subject(const std::string& suffix) {
    return std::string("tenant.") + kTenant + ".agent." + kAgent + "." + suffix;
}

fs::path AgentWorld::agent_path(const std::string& path) const {
    return agent_->root_path(path);
}

std::vector<std::string> AgentWorld::issued_jwts() const {
    std::lock_guard lock(mu_);
    return issued_;
}

}  // namespace rmm_testing
