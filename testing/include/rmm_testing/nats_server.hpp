// Launches Debian's nats-server for a test: client port, websocket listener (plain or
// TLS), monitoring port, optional operator mode with a memory resolver. Ports are picked
// once and kept across stop()/start(), so a restarted server is reachable at the same URL.
//
//   rmm_testing::NatsServer server({.websocket_tls = false});
//   server.start();                      // throws std::runtime_error when it does not come up
//   client connects to server.ws_url();  // "ws://127.0.0.1:<port>"
//   server.stop(); server.start();       // same ports
//   server.pause(); server.resume();     // SIGSTOP / SIGCONT
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace rmm_testing {

struct NatsServerOperatorMode {
    std::string operator_jwt;
    // (account public key, account JWT) preloaded into the memory resolver.
    std::vector<std::pair<std::string, std::string>> accounts;
};

struct NatsServerOptions {
    bool websocket_tls = false;
    // For websocket_tls: the certificate chain and key presented by the server.
    std::filesystem::path tls_cert;
    std::filesystem::path tls_key;
    std::optional<NatsServerOperatorMode> operator_mode;
    // 0 = the server's default (1 MiB).
    std::int64_t max_payload = 0;
    // Extra lines appended to the configuration.
    std::string extra_config;
};

class NatsServer {
  public:
    explicit NatsServer(NatsServerOptions options = {});
    ~NatsServer();
    NatsServer(const NatsServer&) = delete;
    NatsServer& operator=(const NatsServer&) = delete;

    // Starts the process and waits until it reports all its listeners up (its ports file);
    // a port held by someone else makes the process exit, and the first start then tries
    // new ports.
    void start();
    // SIGTERM, then SIGKILL after 5 s; waits for the process.
    void stop();
    // SIGKILL (no goodbye to the clients); waits for the process.
    void kill();
    void pause();   // SIGSTOP
    void resume();  // SIGCONT
    bool running() const noexcept { return pid_ > 0; }

    std::uint16_t client_port() const noexcept { return client_port_; }
    std::uint16_t ws_port() const noexcept { return ws_port_; }
    std::uint16_t monitor_port() const noexcept { return monitor_port_; }
    // "nats://127.0.0.1:<client port>"
    std::string client_url() const;
    // "ws://127.0.0.1:<ws port>" or "wss://localhost:<ws port>" (TLS)
    std::string ws_url() const;
    const std::filesystem::path& dir() const noexcept { return dir_; }
    // The server's log so far.
    std::string log_text() const;
    // The body of GET <path> on the monitoring port (for example "/connz?subs=1&auth=1").
    std::string monitor(const std::string& path) const;

  private:
    void pick_ports_and_write_config();
    void start_once();

    NatsServerOptions options_;
    bool started_once_ = false;
    std::filesystem::path dir_;
    std::uint16_t client_port_ = 0;
    std::uint16_t ws_port_ = 0;
    std::uint16_t monitor_port_ = 0;
    pid_t pid_ = -1;
};

// A free TCP port on 127.0.0.1 (bound and released).
std::uint16_t pick_free_port();

// GET http://127.0.0.1:<port><path> over HTTP/1.0; the body ("" when the answer has none).
// Throws std::runtime_error when the port does not accept.
std::string http_get_local(std::uint16_t port, const std::string& path);

}  // namespace rmm_testing
