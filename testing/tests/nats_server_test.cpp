// The nats-server launcher: the server that start() reports is the one it launched.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "rmm_testing/nats_server.hpp"

namespace {

// A listener on 127.0.0.1:port that accepts connections (into its backlog) like a server.
class Squatter {
  public:
    explicit Squatter(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              ::listen(fd_, 16) == 0;
    }
    ~Squatter() {
        if (fd_ >= 0) ::close(fd_);
    }
    Squatter(const Squatter&) = delete;
    Squatter& operator=(const Squatter&) = delete;
    bool ok() const { return ok_; }

  private:
    int fd_;
    bool ok_ = false;
};

TEST(NatsServerLauncher, PortsTakenBeforeTheStartAreNotMistakenForTheServer) {
    rmm_testing::NatsServer server;
    const std::vector<std::uint16_t> taken{server.client_port(), server.ws_port(),
                                           server.monitor_port()};
    // Someone else listens on the ports picked for this server, as a parallel test's server
    // may between the pick and the start.
    Squatter client(taken[0]), ws(taken[1]), monitor(taken[2]);
    ASSERT_TRUE(client.ok() && ws.ok() && monitor.ok());

    server.start();
    EXPECT_NE(server.client_port(), taken[0]);
    EXPECT_NE(server.ws_port(), taken[1]);
    ASSERT_NE(server.monitor_port(), taken[2]);  // the squatter would never answer the GET
    // The monitoring page behind the reported ports is that of a server on the reported
    // client port.
    const auto varz = nlohmann::json::parse(server.monitor("/varz"), nullptr, false);
    ASSERT_TRUE(varz.is_object());
    EXPECT_EQ(varz.value("port", 0), server.client_port());
}

}  // namespace
