// The fake command websocket: stop() while a session is open and an answer is pending.
#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "rmm_testing/fake_relay_ws.hpp"

namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using namespace std::chrono_literals;

TEST(FakeRelayWs, StopClosesAnOpenSessionAndDropsItsPendingAnswer) {
    rmm_testing::FakeRelayWs relay;
    relay.set_answer_requests(true, R"({"ok":true})", 60s);

    asio::io_context io;
    websocket::stream<asio::ip::tcp::socket> ws(io);
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), relay.port()});
    ws.handshake("127.0.0.1:" + std::to_string(relay.port()), "/api/v2/relay/agent");
    ws.write(asio::buffer(std::string(R"({"type":"request","correlationId":"c1"})")));
    ASSERT_TRUE(relay.wait_until([&] { return relay.text_frames().size() == 1; }, 10s));
    EXPECT_EQ(relay.open_sessions(), 1u);

    // The answer is a minute away: stop() neither waits for it nor leaves the session (or
    // the coroutines serving it) behind; the sanitizer build checks the latter at exit.
    relay.stop();
    EXPECT_EQ(relay.open_sessions(), 0u);
    EXPECT_FALSE(relay.send_text("late"));
    boost::beast::flat_buffer in;
    boost::system::error_code ec;
    ws.read(in, ec);
    EXPECT_TRUE(ec) << "the session was closed";
    EXPECT_EQ(in.size(), 0u) << "no answer was sent";
    // The records stay readable.
    EXPECT_EQ(relay.sessions(), 1u);
    EXPECT_EQ(relay.text_frames().size(), 1u);
}

}  // namespace
