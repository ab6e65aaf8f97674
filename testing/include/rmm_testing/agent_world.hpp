// The agent in a world of its own, for end-to-end tests and benchmarks: nats-server in
// operator mode, the fake control plane (enrollment, NATS credentials, address reflectors),
// the fake command websocket, a fake notification socket, the harness NATS peer, and the
// real binary run as `enroll` then `daemon` inside one private mount namespace, where root's
// home is a fresh tmpfs (the checkout and the build stay reachable), /etc and /run are
// private and /var/cache, /var/lib and /var/log lie under overlays.
//
// Call `enter_private_netns()` first so that everything talks over a loopback of its own.
//
//   rmm_testing::AgentWorld world({.program = VAS_BINARY});
//   auto events = world.peer().subscribe(world.subject("event.>"));
//   ASSERT_TRUE(world.start());
//   ASSERT_TRUE(world.notify().wait_for("READY=1", 60s));
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rmm_testing/fake_control_plane.hpp"
#include "rmm_testing/fake_relay_ws.hpp"
#include "rmm_testing/harness_peer.hpp"
#include "rmm_testing/mount_ns.hpp"
#include "rmm_testing/nats_jwt.hpp"
#include "rmm_testing/nats_server.hpp"
#include "rmm_testing/notify_socket.hpp"

namespace rmm_testing {

struct AgentWorldOptions {
    std::string program;  // the agent binary
    // How long each user JWT issued by the credentials endpoint stays valid.
    std::chrono::seconds user_jwt_lifetime = std::chrono::hours(24);
    // Writes "enforce" into command-signing-mode.txt before the daemon starts.
    bool enforce_signing = true;
    // The whoami answer of the control plane and of the off-net reflector.
    std::string whoami_ip = "10.20.30.40";
    std::string offnet_ip = "198.51.100.7";
    std::string log_filter = "debug";  // VELTRANE_LOG
    std::vector<std::string> extra_env;
    // Directories of the agent's namespace laid over with a tmpfs-backed overlay (see
    // MountNsOptions::overlays), for tools that write under /etc, /usr or /var. /var/cache,
    // /var/lib and /var/log always are (the package managers' state).
    std::vector<std::string> overlays;
    // Shell commands run in the agent's namespace before the staged files are placed and
    // before enrollment (for example a tmpfs over /var/log).
    std::vector<std::string> setup;
    // The host name the agent's VELTRANE_NATS_URL names for the local nats-server (which the
    // agent's namespace must resolve, e.g. through a staged /etc/hosts); none: 127.0.0.1.
    std::optional<std::string> nats_host;
    // The nats-server's URL is given in the relay-URL file rather than VELTRANE_NATS_URL (which
    // would win over the file), so that a relay URL pushed later is the one in use.
    bool nats_url_in_relay_file = false;
    // The NATS URL the agent is given, made from the started nats-server (the URL of a front
    // placed before it, say); none: the server's own URL.
    std::function<std::string(NatsServer& server)> nats_front;
};

class AgentWorld {
  public:
    static constexpr const char* kTenant = "t1";
    static constexpr const char* kAgent = "a1";
    static constexpr const char* kSigningKeyId = "key-e2e";
    static constexpr const char* kEnrollmentCode = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

    // Starts nats-server and the fakes and sets up the routes; the agent is not started.
    explicit AgentWorld(AgentWorldOptions options);
    ~AgentWorld();
    AgentWorld(const AgentWorld&) = delete;
    AgentWorld& operator=(const AgentWorld&) = delete;

    // Before `start`: a file placed at `path` (absolute) in the agent's namespace, its parent
    // directories made; placed after the setup commands. Only where a mount of the namespace's
    // own holds it (links resolved; see `refuse_host_path` of MountNsOptions::setup): a path
    // that would reach the host's files (a host directory no overlay or tmpfs covers, a bind
    // of one, a link out of a private tree) ends the start, the reason on standard error.
    void stage_file(const std::string& path, const std::string& content, mode_t mode = 0644);

    // Before `start`: the enrollment's first status poll answers "pending review", the next
    // approves (by default the first approves).
    void hold_enrollment_once();

    // Starts `enroll` and then `daemon` in the mount namespace.
    bool start();

    // Stops the daemon with `sig` (SIGTERM or SIGKILL, as a service manager would), waits for
    // its exit, then starts `daemon` again in the same namespace with its files kept, as
    // Restart=always does. `agent()` then follows the new process (its output starts afresh).
    // The earlier exit status, or none when the daemon did not end or did not start again.
    std::optional<int> restart_daemon(int sig, std::chrono::milliseconds timeout);

    // Runs `/bin/sh -c command` in the agent's mount namespace (after `start`).
    NsCommandResult run_in_agent(const std::string& command) const;

    NatsServer& nats() { return *nats_; }
    FakeControlPlane& control_plane() { return *cp_; }
    FakeRelayWs& relay() { return *relay_; }
    FakeNotifySocket& notify() { return *notify_; }
    HarnessPeer& peer() { return *peer_; }
    MountNsProcess& agent() { return *agent_; }
    const CommandSigningKey& signing_key() const { return signing_key_; }

    // "tenant.t1.agent.a1." + suffix
    static std::string subject(const std::string& suffix);
    // A path inside the agent's mount namespace, as this process reaches it (/proc/<pid>/root/...).
    std::filesystem::path agent_path(const std::string& path) const;
    // The user JWTs issued to the agent so far, in order.
    std::vector<std::string> issued_jwts() const;
    // The temporary directory (the agent's TMPDIR).
    const std::filesystem::path& dir() const { return dir_; }

  private:
    AgentWorldOptions options_;
    std::filesystem::path dir_;
    NatsOperator operator_;
    NatsAccount account_;
    CommandSigningKey signing_key_;
    std::unique_ptr<NatsServer> nats_;
    std::unique_ptr<FakeControlPlane> cp_;
    std::unique_ptr<FakeRelayWs> relay_;
    std::unique_ptr<FakeNotifySocket> notify_;
    std::unique_ptr<HarnessPeer> peer_;
    std::unique_ptr<MountNsProcess> agent_;
    std::string approved_body_;
    std::vector<std::string> staged_setup_;
    std::vector<std::string> enroll_setup_;
    mutable std::mutex mu_;
    std::vector<std::string> issued_;
};

}  // namespace rmm_testing
