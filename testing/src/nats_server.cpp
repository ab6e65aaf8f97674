#include "rmm_testing/nats_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace rmm_testing {

namespace {

// True once the server with this pid has written its ports file (it does so when all its
// listeners are up) and the file names every one of `ports`. A port that merely accepts
// connections proves nothing: another test's server may be listening there while ours
// failed to bind it.
bool ports_file_lists(const std::filesystem::path& dir, pid_t pid,
                      std::initializer_list<std::uint16_t> ports) {
    std::ifstream in(dir / ("nats-server_" + std::to_string(pid) + ".ports"));
    if (!in) return false;
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    for (const std::uint16_t port : ports)
        if (text.find(":" + std::to_string(port) + "\"") == std::string::npos) return false;
    return true;
}

std::filesystem::path make_temp_dir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "rmm-nats-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return tmpl;
}

}  // namespace

std::uint16_t pick_free_port() {
    // Below the usual ephemeral range, so that outgoing connections of parallel tests do not
    // take the port between this check and the server's bind.
    static std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
    std::uniform_int_distribution<int> dist(20000, 32000);
    for (int attempt = 0; attempt < 200; ++attempt) {
        auto port = static_cast<std::uint16_t>(dist(rng));
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) throw std::runtime_error("socket failed");
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        if (ok) return port;
    }
    throw std::runtime_error("no free port");
}

NatsServer::NatsServer(NatsServerOptions options)
    : options_(std::move(options)), dir_(make_temp_dir()) {
    pick_ports_and_write_config();
}

void NatsServer::pick_ports_and_write_config() {
    client_port_ = pick_free_port();
    ws_port_ = pick_free_port();
    monitor_port_ = pick_free_port();
    std::ostringstream conf;
    conf << "listen: \"127.0.0.1:" << client_port_ << "\"\n";
    conf << "http: \"127.0.0.1:" << monitor_port_ << "\"\n";
    conf << "ports_file_dir: \"" << dir_.string() << "\"\n";
    if (options_.max_payload > 0) conf << "max_payload: " << options_.max_payload << "\n";
    conf << "websocket {\n  host: \"127.0.0.1\"\n  port: " << ws_port_ << "\n";
    if (options_.websocket_tls) {
        conf << "  tls {\n    cert_file: \"" << options_.tls_cert.string() << "\"\n    key_file: \""
             << options_.tls_key.string() << "\"\n  }\n";
    } else {
        conf << "  no_tls: true\n";
    }
    conf << "}\n";
    if (options_.operator_mode) {
        conf << "operator: " << options_.operator_mode->operator_jwt << "\n";
        conf << "resolver: MEMORY\nresolver_preload: {\n";
        for (const auto& [pub, jwt] : options_.operator_mode->accounts)
            conf << "  " << pub << ": " << jwt << "\n";
        conf << "}\n";
    }
    conf << options_.extra_config << "\n";
    std::ofstream(dir_ / "nats.conf") << conf.str();
}

NatsServer::~NatsServer() {
    if (pid_ > 0) {
        ::kill(pid_, SIGCONT);
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

void NatsServer::start() {
    if (pid_ > 0) return;
    // A port taken by someone else between picking and binding: the first start picks
    // new ports; later starts keep theirs (same URL after a restart).
    for (int attempt = 0;; ++attempt) {
        try {
            start_once();
            started_once_ = true;
            return;
        } catch (const std::exception&) {
            if (started_once_ || attempt >= 3) throw;
            pick_ports_and_write_config();
        }
    }
}

void NatsServer::start_once() {
    std::string conf = (dir_ / "nats.conf").string();
    std::string log = (dir_ / "nats.log").string();
    // Everything the child needs is prepared before fork (only async-signal-safe calls after).
    std::string program;
    if (const char* path_env = std::getenv("PATH")) {
        std::stringstream dirs(path_env);
        for (std::string d; std::getline(dirs, d, ':');)
            if (!d.empty() && ::access((d + "/nats-server").c_str(), X_OK) == 0) {
                program = d + "/nats-server";
                break;
            }
    }
    if (program.empty()) throw std::runtime_error("nats-server not found on PATH");
    std::vector<char*> argv{const_cast<char*>("nats-server"), const_cast<char*>("-c"), conf.data(),
                            nullptr};
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("cannot start nats-server: fork failed");
    if (pid == 0) {
        // The server must not outlive a test process that crashes.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        // Its own process group: a terminal's Ctrl-C reaches only its owner (the dev world
        // stops the agent first, then the server).
        ::setpgid(0, 0);
        int in = ::open("/dev/null", O_RDONLY);
        int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (in < 0 || out < 0) ::_exit(127);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    pid_ = pid;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("nats-server exited at start:\n" + log_text());
        }
        if (ports_file_lists(dir_, pid_, {client_port_, ws_port_, monitor_port_})) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop();
    throw std::runtime_error("nats-server did not come up:\n" + log_text());
}

void NatsServer::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
}

void NatsServer::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

void NatsServer::pause() {
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void NatsServer::resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
}

std::string NatsServer::client_url() const {
    return "nats://127.0.0.1:" + std::to_string(client_port_);
}

std::string NatsServer::ws_url() const {
    return options_.websocket_tls ? "wss://localhost:" + std::to_string(ws_port_)
                                  : "ws://127.0.0.1:" + std::to_string(ws_port_);
}

std::string NatsServer::monitor(const std::string& path) const {
    return http_get_local(monitor_port_, path);
}

std::string http_get_local(std::uint16_t port, const std::string& path) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("GET " + path + ": cannot connect to port " +
                                 std::to_string(port));
    }
    const std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    for (std::size_t sent = 0; sent < req.size();) {
        const ssize_t n = ::write(fd, req.data() + sent, req.size() - sent);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    std::string resp;
    char buf[8192];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
        resp.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    const auto pos = resp.find("\r\n\r\n");
    return pos == std::string::npos ? std::string() : resp.substr(pos + 4);
}

std::string NatsServer::log_text() const {
    std::ifstream in(dir_ / "nats.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace rmm_testing
