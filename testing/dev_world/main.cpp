// The agent at work on a local control plane, for a first look: nats-server in operator
// mode, the fake control plane, the fake command websocket and a signing control-plane peer,
// all on a loopback of their own, and the real agent binary enrolled against them and run as
// a daemon in a private mount namespace (its configuration, state and program directories are
// fresh tmpfs mounts, so nothing on the host changes). Prints a live feed until Ctrl-C.
//
//   veltrane-dev-world --agent build/veltrane-agent-server/veltrane-agent-server
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <rmm_protocol/agent_event.hpp>
#include <rmm_protocol/codec.hpp>
#include <rmm_protocol/command_envelope.hpp>
#include <rmm_protocol/command_reply.hpp>
#include <rmm_protocol/timestamp.hpp>
#include <rmm_testing/agent_world.hpp>
#include <rmm_testing/net_ns.hpp>

namespace {

namespace fs = std::filesystem;
namespace rp = rmm_protocol;
using json = nlohmann::json;
using namespace std::chrono_literals;
using rmm_testing::AgentWorld;

std::atomic<bool> g_stop{false};

void on_signal(int) {
    g_stop.store(true);
}

class Feed {
  public:
    Feed() : begun_(std::chrono::steady_clock::now()) {}
    void line(const std::string& text) const {
        std::cout << "[" << stamp(std::chrono::steady_clock::now()) << "] " << text << std::endl;
    }
    // "mm:ss" of `at` on the feed's clock.
    std::string stamp(std::chrono::steady_clock::time_point at) const {
        const auto s = std::chrono::duration_cast<std::chrono::seconds>(at - begun_).count();
        char text[48];
        std::snprintf(text, sizeof text, "%02lld:%02lld", static_cast<long long>(s / 60),
                      static_cast<long long>(s % 60));
        return text;
    }

  private:
    std::chrono::steady_clock::time_point begun_;
};

// The agent's telemetry: a report every minute, the first a minute after it starts, and every
// fifth after the first an inventory report, which alone carries the public address (the
// sixth report is the first inventory one).
constexpr auto kReportPeriod = std::chrono::minutes(1);
constexpr int kFirstInventoryReport = 6;

std::string read_text(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string bytes_text(double bytes) {
    const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int u = 0;
    while (bytes >= 1024 && u < 4) {
        bytes /= 1024;
        ++u;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", bytes, units[u]);
    return buf;
}

// `v` with `decimals` digits after the point, or "?" when it is not a number.
std::string number_text(const json& v, int decimals) {
    if (!v.is_number()) return "?";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v.get<double>());
    return buf;
}

// `j[key]` when `j` is an object holding it, else null.
const json& member(const json& j, const char* key) {
    static const json none;
    if (!j.is_object()) return none;
    const auto it = j.find(key);
    return it == j.end() ? none : *it;
}

std::string text_or(const json& v, const std::string& otherwise) {
    return v.is_string() ? v.get<std::string>() : otherwise;
}

// One line for a minute report.
std::string summarise(const json& report) {
    const json& metrics = member(report, "metrics");
    const json& info = member(report, "systemInfo");
    std::string out = "report " + text_or(member(report, "reportType"), "?") + ": cpu " +
                      number_text(member(metrics, "cpuUsagePercent"), 1) + " %";
    const json& used = member(metrics, "memoryUsedBytes");
    const json& total = member(metrics, "memoryTotalBytes");
    if (used.is_number() && total.is_number()) {
        out += ", memory " + bytes_text(used.get<double>()) + " of " +
               bytes_text(total.get<double>()) + " (" +
               number_text(member(metrics, "memoryUsagePercent"), 1) + " %)";
    }
    out += ", fullest disk " + number_text(member(metrics, "diskWorstPct"), 0) + " %";
    std::vector<std::string> names;
    const json& network = member(info, "network");
    if (network.is_array()) {
        for (const auto& n : network) {
            if (member(n, "name").is_string())
                names.push_back(member(n, "name").get<std::string>());
        }
    }
    out += ", interfaces ";
    if (names.empty()) out += "none";
    for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + names[i];
    // The public address rides on inventory reports only (the sixth report, then every fifth).
    const json& meta = member(info, "networkMeta");
    if (!meta.is_object() || !meta.contains("publicIpSource")) {
        out += "; public address: in inventory reports only (the sixth report, then every fifth)";
        return out;
    }
    out += "; public address " + text_or(member(meta, "publicIp"), "none found");
    out += " (" + text_or(member(meta, "publicIpSource"), "?") + ")";
    return out;
}

std::string status_name(std::int32_t status) {
    switch (static_cast<rp::ReplyStatus>(status)) {
        case rp::ReplyStatus::Acked:
            return "ACKED";
        case rp::ReplyStatus::Completed:
            return "COMPLETED";
        case rp::ReplyStatus::Failed:
            return "FAILED";
        case rp::ReplyStatus::Rejected:
            return "REJECTED";
        case rp::ReplyStatus::Expired:
            return "EXPIRED";
    }
    return "status " + std::to_string(status);
}

int usage() {
    std::cerr << "usage: veltrane-dev-world --agent <path to veltrane-agent-server> [--keep-log "
                 "<file>]\n";
    return 2;
}

// In the agent's namespace: the network devices of sysfs as its own network namespace sees
// them (a sysfs mounted there, under the world's TMPDIR), so that the interfaces it lists are
// its own and not the host's.
const std::vector<std::string> kOwnNetworkSysfs = {
    "mkdir -p \"$TMPDIR/sys\"", "mount -t sysfs sysfs \"$TMPDIR/sys\"",
    "mount --bind \"$TMPDIR/sys/class/net\" /sys/class/net",
    "mount --bind \"$TMPDIR/sys/devices/virtual/net\" /sys/devices/virtual/net"};

}  // namespace

int main(int argc, char** argv) {
    std::string agent_binary;
    fs::path kept = fs::temp_directory_path() / "veltrane-dev-world.log";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--agent" && i + 1 < argc) {
            agent_binary = argv[++i];
        } else if (a == "--keep-log" && i + 1 < argc) {
            kept = fs::absolute(argv[++i]);
        } else {
            return usage();
        }
    }
    if (agent_binary.empty()) return usage();
    agent_binary = fs::absolute(agent_binary).string();
    if (::access(agent_binary.c_str(), X_OK) != 0) {
        std::cerr << "dev world: " << agent_binary << " is not an executable\n";
        return 1;
    }
    if (auto why = rmm_testing::mount_ns_unavailable()) {
        std::cerr << "dev world: " << *why << "\n";
        return 1;
    }
    if (auto why = rmm_testing::enter_private_netns()) {
        std::cerr << "dev world: a private network namespace: " << *why << "\n";
        return 1;
    }
    // Besides its loopback, the namespace gets a pair of linked interfaces with a documentation
    // address, so that the minute reports list interfaces of the agent's own (the report leaves
    // the loopback out). Where they cannot be made the reports say "none".
    const bool own_interfaces =
        std::system(
            "PATH=/usr/sbin:/usr/bin:/sbin:/bin; "
            "ip link add world0 type veth peer name world1 && "
            "ip addr add 192.0.2.10/24 dev world0 && ip link set world1 up && "
            "ip link set world0 up") == 0;
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);

    Feed feed;
    rmm_testing::AgentWorldOptions options;
    options.program = agent_binary;
    options.log_filter = "info";
    // Nothing the agent writes reaches the host: the package managers' state lies on overlays,
    // root's home (with the rpm database of Debian's rpm) is a fresh tmpfs and /run (the
    // firewall front ends' lock files, mount's table) is private, in every world.
    options.setup = kOwnNetworkSysfs;
    std::unique_ptr<AgentWorld> world;
    try {
        world = std::make_unique<AgentWorld>(options);
    } catch (const std::exception& e) {
        std::cerr << "dev world: cannot start its peers: " << e.what() << "\n";
        return 1;
    }
    // Enrollment waits for an operator's approval once, as a real control plane would.
    world->hold_enrollment_once();
    // The lists the agent polls for: no pending script, no monitoring check.
    const std::string agent_api = "/api/v2/remote/agents/" + std::string(AgentWorld::kAgent);
    world->control_plane().respond("GET", agent_api + "/scripts/pending",
                                   rmm_testing::FakeResponse::json(200, "[]"));
    world->control_plane().respond("GET", agent_api + "/synthetic-checks",
                                   rmm_testing::FakeResponse::json(200, R"({"checks":[]})"));

    auto& peer = world->peer();
    const std::size_t events = peer.subscribe(AgentWorld::subject("event.>"));
    const std::size_t replies = peer.subscribe(AgentWorld::subject("reply.>"));
    feed.line("dev world: nats-server " + world->nats().ws_url() + ", control plane " +
              world->control_plane().base_url() +
              ", all on a private loopback; the agent runs in a private mount namespace");
    feed.line(own_interfaces ? std::string("the agent's network namespace: lo and a linked pair "
                                           "world0 (192.0.2.10/24) and world1")
                             : std::string("the agent's network namespace: lo only"));
    if (!world->start()) {
        std::cerr << "dev world: the agent did not start\n";
        return 1;
    }
    auto& agent = world->agent();
    feed.line("agent log: " + (agent.work_dir() / "stdout").string());
    feed.line("enrolling (the control plane answers \"pending review\" once, then approves)");

    bool enrolled = false, ready = false, connected = false, sample_sent = false;
    bool sample_answered = false, address_due_said = false;
    std::size_t reflector_asks = 0;
    const std::string prefix = AgentWorld::subject("event.");
    const std::string sample_id = "dev-world-sample";
    while (!g_stop.load()) {
        if (!enrolled && agent.stderr_text().find("Enrollment approved.") != std::string::npos) {
            enrolled = true;
            const json identity = json::parse(
                read_text(world->agent_path("/etc/opt/veltrane/agent-server/identity.json")),
                nullptr, false);
            feed.line("enrolled: agent " +
                      (identity.is_object() ? identity.value("agent_id", std::string("?"))
                                            : std::string("?")) +
                      ", tenant " +
                      (identity.is_object() ? identity.value("tenant_id", std::string("?"))
                                            : std::string("?")));
        }
        if (!ready && world->notify().count("READY=1") > 0) {
            ready = true;
            feed.line("READY (the daemon told its service manager it is up)");
        }
        if (agent.has_exited()) {
            feed.line("the agent " + agent.exit_text() +
                      "; its log: " + (agent.work_dir() / "stdout").string());
            std::cerr << agent.stderr_text();
            break;
        }
        if (auto m = peer.next(events, 100ms)) {
            const std::string suffix =
                m->subject.rfind(prefix, 0) == 0 ? m->subject.substr(prefix.size()) : m->subject;
            if (suffix == "agent_connected") {
                connected = true;
                feed.line("connected to nats-server over its websocket");
            } else if (suffix.rfind("heartbeat.", 0) == 0) {
                feed.line(suffix.substr(10) + " heartbeat (" + std::to_string(m->data.size()) +
                          " bytes)");
            } else if (suffix == "telemetry") {
                const auto event = rp::codec::decode<rp::AgentEvent>(rp::ByteSpan(
                    reinterpret_cast<const std::uint8_t*>(m->data.data()), m->data.size()));
                const auto* telemetry = event && event->event
                                            ? std::get_if<rp::TelemetryEvent>(&*event->event)
                                            : nullptr;
                const json report =
                    telemetry ? json::parse(telemetry->payload_json, nullptr, false) : json();
                if (report.is_object() &&
                    text_or(member(report, "type"), "") != "cmd_sig_coverage") {
                    feed.line(summarise(report));
                    if (!address_due_said) {
                        address_due_said = true;
                        const auto due = std::chrono::steady_clock::now() +
                                         (kFirstInventoryReport - 1) * kReportPeriod;
                        feed.line(
                            "the public address comes with the first inventory report, the "
                            "sixth, due at about " +
                            feed.stamp(due) + " (then every fifth report)");
                    }
                }
            } else {
                feed.line("event " + suffix + " (" + std::to_string(m->data.size()) + " bytes)");
            }
        }
        if (const std::size_t asks = world->control_plane().count("GET", agent_api + "/whoami");
            asks > reflector_asks) {
            reflector_asks = asks;
            feed.line("the agent asked the address reflectors (they answer " + options.whoami_ip +
                      ", then off-net " + options.offnet_ip + ")");
        }
        if (connected && !sample_sent) {
            sample_sent = true;
            rp::CommandEnvelope env;
            env.id = sample_id;
            env.correlation_id = sample_id;
            env.schema_version = 1;
            env.tenant_id = AgentWorld::kTenant;
            env.agent_id = AgentWorld::kAgent;
            env.issued_by = "operator@dev-world";
            env.issued_at = rp::Timestamp::now();
            env.command = rp::SetLogLevelCommand{.level = "debug", .ttl_seconds = 60};
            const auto raw = rp::codec::encode(env);
            peer.publish(AgentWorld::subject("cmd.set_log_level"),
                         rmm_testing::sign_envelope(std::string(raw.begin(), raw.end()),
                                                    world->signing_key()));
            feed.line("sent a signed command: log level \"debug\" for 60 s");
        }
        if (auto m = peer.next(replies, 10ms)) {
            const auto reply = rp::codec::decode<rp::CommandReply>(rp::ByteSpan(
                reinterpret_cast<const std::uint8_t*>(m->data.data()), m->data.size()));
            if (reply) {
                std::string text =
                    "reply to " + reply->correlation_id + ": " + status_name(reply->status);
                if (!reply->error_code.empty()) text += " " + reply->error_code;
                if (!reply->error_message.empty()) text += " \"" + reply->error_message + "\"";
                feed.line(text);
                if (reply->correlation_id == sample_id && !sample_answered) {
                    sample_answered = true;
                    feed.line(
                        "the agent is at work; a report follows every minute. Ctrl-C stops "
                        "everything.");
                }
            }
        }
    }

    if (!agent.has_exited()) {
        feed.line("stopping: the daemon first (SIGTERM)");
        agent.signal(SIGTERM);
        const auto status = agent.wait_for_exit(60s);
        feed.line(status ? "the daemon " + agent.exit_text()
                         : std::string("the daemon did not stop in 60 s; killed"));
    }
    std::error_code ec;
    fs::copy_file(agent.work_dir() / "stdout", kept, fs::copy_options::overwrite_existing, ec);
    world.reset();  // the peers, in order; the namespace with it
    if (!ec) feed.line("stopped; the agent's log is kept in " + kept.string());
    return 0;
}
