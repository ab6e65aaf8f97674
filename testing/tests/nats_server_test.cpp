// The nats-server launcher: the server that start() reports is the one it launched.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "rmm_testing/nats_server.hpp"

namespace {

TEST(NatsServerLauncher, APortTakenBeforeTheStartIsNotMistakenForTheServer) {
    rmm_testing::NatsServer server;
    const std::uint16_t taken = server.client_port();
    // Someone else listens on the client port picked for this server (as a parallel test's
    // server may between the pick and the start). It accepts connections like a server would.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(taken);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 16), 0);

    server.start();
    EXPECT_NE(server.client_port(), taken);
    // The monitoring page of the server behind the reported ports names the same client port.
    const auto varz = nlohmann::json::parse(server.monitor("/varz"), nullptr, false);
    ASSERT_TRUE(varz.is_object());
    EXPECT_EQ(varz.value("port", 0), server.client_port());
    ::close(fd);
}

}  // namespace
