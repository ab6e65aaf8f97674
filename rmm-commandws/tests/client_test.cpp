// The reconnecting client against the fake control-plane websocket.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <rmm_base/json.hpp>
#include <rmm_base/log.hpp>
#include <rmm_base/metrics.hpp>
#include <rmm_base/rt.hpp>
#include <rmm_base/rt/stepped_clock.hpp>
#include <rmm_testing/fake_relay_ws.hpp>
#include <rmm_testing/mount_ns.hpp>
#include <rmm_testing/test_pki.hpp>

#include <rmm_commandws/client.hpp>

namespace {

using namespace rmm_commandws;
namespace rt = rmm_base::rt;
using namespace std::chrono_literals;
using rmm_testing::FakeRelayWs;
using rmm_testing::RelayFrame;

class CountingProvider final : public JwtProvider {
  public:
    explicit CountingProvider(std::string token) : token_(std::move(token)) {}
    boost::asio::awaitable<jwt::TokenResult> get_token() override {
        ++gets;
        if (fail) {
            jwt::TokenResult r(tl::unexpected(WsError::jwt_refresh("no bootstrap token")));
            co_return r;
        }
        jwt::TokenResult r(token_);
        co_return r;
    }
    boost::asio::awaitable<jwt::TokenResult> force_refresh() override {
        ++forced;
        jwt::TokenResult r(token_);
        co_return r;
    }
    std::atomic<int> gets{0};
    std::atomic<int> forced{0};
    std::atomic<bool> fail{false};

  private:
    std::string token_;
};

class RecordingDispatcher final : public CommandDispatcher {
  public:
    boost::asio::awaitable<tl::expected<void, WsError>> dispatch(const ServerMessage& m,
                                                                 OutboundSender) override {
        {
            std::lock_guard lk(mu);
            seen.push_back(m);
        }
        if (fail) co_return tl::expected<void, WsError>(tl::unexpected(WsError::transport("no")));
        co_return tl::expected<void, WsError>{};
    }
    std::vector<ServerMessage> messages() const {
        std::lock_guard lk(mu);
        return seen;
    }
    mutable std::mutex mu;
    std::vector<ServerMessage> seen;
    std::atomic<bool> fail{false};
};

bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return pred();
}

class ClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto r = rt::Runtime::create();
        ASSERT_TRUE(r);
        runtime = std::move(*r);
    }
    void TearDown() override {
        if (handle) stop();
        if (stepped_handle) stop_stepped();
        relay.stop();
        runtime.reset();
    }

    ClientConfig config() const {
        ClientConfig c;
        c.url = relay.url();
        c.compression = false;
        c.backoff_initial_ms = 50;
        c.backoff_max_ms = 400;
        return c;
    }

    WsClient make_client(ClientConfig c, client::ClientTuning tuning) {
        WsClient client(std::move(c), provider,
                        std::make_shared<heartbeat::StaticPayloadBuilder>(
                            "1.0.75", std::vector<std::string>{"monitoring"}),
                        dispatcher, std::move(tuning));
        inbox = client.inbox();
        return client;
    }

    void start(ClientConfig c, client::ClientTuning tuning = {}) {
        handle.emplace(
            WsClient::spawn(make_client(std::move(c), std::move(tuning)), runtime->executor()));
    }

    // For the reconnect delay: the client waits on `clock`, which moves only when the test
    // steps it, and its tasks run on `io`, which only the test's thread runs. `step` runs
    // every task the step woke until none is ready to run, so what the test reads next is
    // what the client has done at that instant of the clock.
    void start_stepped(ClientConfig c, client::ClientTuning tuning = {}) {
        tuning.time = &clock;
        stepped_handle.emplace(
            WsClient::spawn(make_client(std::move(c), std::move(tuning)), io.get_executor()));
    }

    // Runs the client's tasks until `pred` holds; false when it still does not after 30 s.
    bool run_until(const std::function<bool()>& pred) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!pred()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            io.run_one_for(5ms);
        }
        return true;
    }

    void step(std::chrono::nanoseconds d) {
        clock.advance(d);
        io.poll();
    }

    // The delay before the client's next attempt, read on the stepped clock once the client
    // waits on it. The backoff draws whole milliseconds: for each millisecond from `low` on
    // the clock is stepped to 1 ns before it, where no attempt may have begun, then to it; the
    // delay is the first millisecond at which an attempt has begun. Nothing (and a failure)
    // when an attempt began before `low` or none by `high`.
    std::optional<std::chrono::milliseconds> next_delay(std::chrono::milliseconds low,
                                                        std::chrono::milliseconds high) {
        if (!run_until([&] { return clock.waiting() == 1; })) {
            ADD_FAILURE() << "the client does not wait on the clock";
            return std::nullopt;
        }
        const int attempts = provider->gets;
        std::chrono::nanoseconds waited{0};
        for (auto at = low; at <= high; at += 1ms) {
            step(at - 1ns - waited);
            if (provider->gets != attempts || clock.waiting() != 1) {
                ADD_FAILURE() << "an attempt began before " << at.count() << " ms";
                return std::nullopt;
            }
            step(1ns);
            waited = at;
            if (provider->gets != attempts) return at;
        }
        ADD_FAILURE() << "no attempt began by " << high.count() << " ms";
        return std::nullopt;
    }

    // The delay of `base` ms drawn with the backoff's jitter of 20 %: within [0.8, 1.2] x base.
    std::optional<std::chrono::milliseconds> next_delay(std::uint64_t base) {
        const auto b = std::chrono::milliseconds(base);
        return next_delay(b - b / 5, b + b / 5);
    }

    void stop_stepped() {
        auto stopping = rt::spawn(io.get_executor(), stepped_handle->shutdown());
        EXPECT_TRUE(run_until([&] { return stopping.is_finished(); }));
        stepped_handle.reset();
    }

    std::chrono::steady_clock::duration stop() {
        const auto t0 = std::chrono::steady_clock::now();
        runtime->block_on(handle->shutdown());
        handle.reset();
        return std::chrono::steady_clock::now() - t0;
    }

    bool connected_with_heartbeats(std::size_t frames = 2) {
        return wait_for([&] { return relay.text_frames().size() >= frames; });
    }

    FakeRelayWs relay;
    std::unique_ptr<rt::Runtime> runtime;
    std::shared_ptr<CountingProvider> provider = std::make_shared<CountingProvider>("tok");
    std::shared_ptr<RecordingDispatcher> dispatcher = std::make_shared<RecordingDispatcher>();
    std::shared_ptr<InnerInbox> inbox;
    std::optional<ClientHandle> handle;
    rt::SteppedClock clock;  // outlives the tasks waiting on it
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> io_work =
        boost::asio::make_work_guard(io);
    std::optional<ClientHandle> stepped_handle;
};

TEST_F(ClientTest, ConnectsWithTheEncodedTokenThenPingsAndSendsLightAndFullHeartbeats) {
    rmm_base::log::ScopedCapture cap;
    provider = std::make_shared<CountingProvider>("a+b/c= d");
    start(config());
    ASSERT_TRUE(connected_with_heartbeats());
    auto ups = relay.upgrades();
    ASSERT_EQ(ups.size(), 1u);
    EXPECT_EQ(ups[0].target, "/api/v2/relay/agent?token=a%2Bb%2Fc%3D+d");
    EXPECT_EQ(ups[0].header_count("Sec-WebSocket-Extensions"), 0u);

    auto frames = relay.text_frames();
    auto light = Json::parse(frames[0]);
    EXPECT_EQ(light["type"], "heartbeat_light");
    EXPECT_EQ(light["payload"]["tier"], "heartbeat_light");
    EXPECT_EQ(light["payload"]["agentVersion"], "1.0.75");
    EXPECT_FALSE(light.contains("correlationId"));
    EXPECT_EQ(frames[0].rfind(R"({"type":"heartbeat_light","payload":{"agentVariant":)", 0), 0u);
    EXPECT_EQ(Json::parse(frames[1])["type"], "heartbeat_full");
    ASSERT_TRUE(wait_for([&] {
        for (const auto& f : relay.frames())
            if (f.kind == RelayFrame::Kind::Ping) return true;
        return false;
    }));
    EXPECT_TRUE(wait_for([&] { return cap.has_event("commandws.connect.ok"); }));
    for (const auto& r : cap.records()) {
        for (const auto& [k, v] : r.fields)
            EXPECT_EQ(v.find("token="), std::string::npos) << r.event();
    }
    auto ok = cap.with_event("commandws.connect.ok");
    ASSERT_FALSE(ok.empty());
    EXPECT_EQ(ok[0].field("url"), relay.url());
    EXPECT_EQ(ok[0].message, "websocket connected");
    auto started = cap.with_event("commandws.run_loop_started");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].field("base_url"), relay.url());
    EXPECT_EQ(started[0].field("compression"), "false");
}

TEST_F(ClientTest, InboundFramesAreDispatchedCorrelatedOrLogged) {
    rmm_base::log::ScopedCapture cap;
    rmm_base::metrics::ScopedRecorder rec;
    relay.set_answer_requests(true, R"({"accepted":3})");
    start(config());
    ASSERT_TRUE(connected_with_heartbeats());

    // A request answered.
    ClientApi api(inbox, 5s);
    auto answered =
        runtime->block_on(api.request("telemetry.batch", Json::parse(R"({"rows":[1]})")));
    ASSERT_TRUE(answered) << answered.error().to_string();
    EXPECT_EQ(*answered, Json::parse(R"({"accepted":3})"));
    std::string sent_request;
    for (const auto& t : relay.text_frames())
        if (Json::parse(t)["type"] == "request") sent_request = t;
    EXPECT_EQ(
        sent_request.rfind(
            R"({"type":"request","payload":{"action":"telemetry.batch","rows":[1]},"correlationId":")",
            0),
        0u)
        << sent_request;

    // Server frames of several kinds, an orphan, a binary frame and garbage.
    ASSERT_TRUE(relay.send_text(R"({"type":"heartbeat_response","payload":{"remoteConfig":{}}})"));
    ASSERT_TRUE(
        relay.send_text(R"({"type":"response","correlationId":"nobody-waits","payload":1})"));
    ASSERT_TRUE(relay.send_binary("\x01\x02\x03"));
    const std::string garbage(300, 'g');
    ASSERT_TRUE(relay.send_text(garbage));
    ASSERT_TRUE(relay.send_text(R"({"type":"response","payload":{}})"));
    ASSERT_TRUE(relay.send_text(R"({"type":"cmd_open_terminal","correlationId":"t1"})"));
    ASSERT_TRUE(relay.send_text(R"({"type":"brand_new","payload":[1]})"));
    ASSERT_TRUE(wait_for([&] { return dispatcher->messages().size() >= 4; }));
    auto msgs = dispatcher->messages();
    ASSERT_EQ(msgs.size(), 4u);
    EXPECT_EQ(msgs[0].kind, ServerMessage::Kind::HeartbeatResponse);
    EXPECT_EQ(msgs[1].kind, ServerMessage::Kind::Response);
    EXPECT_EQ(msgs[1].correlation_id, std::optional<std::string>(""));
    EXPECT_EQ(msgs[2].kind, ServerMessage::Kind::CmdOpenTerminal);
    EXPECT_EQ(msgs[2].correlation_id, std::optional<std::string>("t1"));
    EXPECT_TRUE(msgs[2].payload.is_null());
    EXPECT_EQ(msgs[3].kind, ServerMessage::Kind::Unknown);
    EXPECT_EQ(msgs[3].unknown_type, "brand_new");

    auto orphan = cap.with_event("commandws.reader.orphan_response");
    ASSERT_EQ(orphan.size(), 1u);
    EXPECT_EQ(orphan[0].field("correlation_id"), "nobody-waits");
    EXPECT_EQ(orphan[0].message, "response for unknown correlation id");
    auto binary = cap.with_event("commandws.reader.binary_frame");
    ASSERT_EQ(binary.size(), 1u);
    EXPECT_EQ(binary[0].field("bytes"), "3");
    auto decode = cap.with_event("commandws.reader.json_decode");
    ASSERT_EQ(decode.size(), 1u);
    EXPECT_EQ(decode[0].field("preview"), std::string(120, 'g'));
    auto recv = cap.with_event("commandws.reader.frame_recv");
    ASSERT_FALSE(recv.empty());
    EXPECT_EQ(recv[0].field("kind"), "response");
    EXPECT_TRUE(recv[0].field("correlation_id").has_value());
    EXPECT_EQ(relay.sessions(), 1u);  // nothing above ended the connection
    EXPECT_EQ(rec.counter_value("veltrane_commands_received_total", {{"type", "response"}}), 3u);
    EXPECT_EQ(
        rec.counter_value("veltrane_commands_received_total", {{"type", "heartbeat_response"}}),
        1u);
}

TEST_F(ClientTest, DeeplyNestedPayloadIsAMalformedFrameAndTheConnectionLivesOn) {
    rmm_base::log::ScopedCapture cap;
    start(config());
    ASSERT_TRUE(connected_with_heartbeats());

    // 100,000 levels (200 KB) once overflowed the stack while the payload was re-encoded.
    const std::size_t depth = 100000;
    const std::string deep = R"({"type":"brand_new","payload":)" + std::string(depth, '[') +
                             std::string(depth, ']') + "}";
    ASSERT_TRUE(relay.send_text(deep));
    // Just inside the bound (the envelope is level 1) still decodes.
    const std::string deepest_ok =
        R"({"type":"brand_new","payload":)" + std::string(127, '[') + std::string(127, ']') + "}";
    ASSERT_TRUE(relay.send_text(deepest_ok));
    ASSERT_TRUE(relay.send_text(R"({"type":"cmd_open_terminal","correlationId":"after"})"));
    ASSERT_TRUE(wait_for([&] { return dispatcher->messages().size() >= 2; }));
    auto msgs = dispatcher->messages();
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].kind, ServerMessage::Kind::Unknown);
    EXPECT_EQ(msgs[1].correlation_id, std::optional<std::string>("after"));
    auto decode = cap.with_event("commandws.reader.json_decode");
    ASSERT_EQ(decode.size(), 1u);
    EXPECT_NE(decode[0].field("error")->find("nesting deeper than 128 levels"), std::string::npos);
    EXPECT_EQ(relay.sessions(), 1u);
}

// Inbound frames are held to 4 MiB and messages to 16 MiB: a frame over its bound ends the
// connection (close code 1009, "message too big") wherever it stands in its message; a
// message in frames within the bound is read whole.
TEST_F(ClientTest, AFrameOverFourMebibytesEndsTheConnectionWhereverItStands) {
    constexpr std::size_t kMiB = 1024 * 1024;
    const auto head = [](const std::string& tag) {
        return R"({"type":"cmd_open_terminal","correlationId":")" + tag + R"(","payload":")";
    };
    struct Case {
        std::string name;
        std::size_t message_bytes;
        std::vector<std::size_t> frames;  // sizes in turn, the last one repeated; none: one
        bool ends_the_connection;
    };
    const std::vector<Case> cases = {
        {"one frame of exactly 4 MiB", 4 * kMiB, {}, false},
        {"one frame of 4 MiB and a byte", 4 * kMiB + 1, {}, true},
        {"one frame of 16 MiB", 16 * kMiB, {}, true},
        {"12 MiB in frames of 1 MiB", 12 * kMiB, {kMiB}, false},
        {"16 MiB in frames of 4 MiB", 16 * kMiB, {4 * kMiB}, false},
        {"16 MiB and a byte in frames of 4 MiB", 16 * kMiB + 1, {4 * kMiB}, true},
        {"a frame of 1 MiB, then one of 5 MiB", 6 * kMiB, {kMiB, 5 * kMiB}, true},
    };
    rmm_base::log::ScopedCapture cap;
    start(config());
    ASSERT_TRUE(connected_with_heartbeats());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t sessions = relay.sessions();
        const std::size_t before = dispatcher->messages().size();
        const std::string h = head(c.name);
        const std::size_t payload_bytes = c.message_bytes - h.size() - 2;
        ASSERT_TRUE(relay.send_text_frames(h + std::string(payload_bytes, 'x') + "\"}", c.frames));
        // A small message after it shows whether the connection still stands (the session
        // may already be gone when the connection was failed).
        const bool probed =
            relay.send_text(R"({"type":"cmd_open_terminal","correlationId":"probe"})");
        if (c.ends_the_connection) {
            ASSERT_TRUE(wait_for([&] { return relay.sessions() > sessions; }, 30s));
            EXPECT_EQ(dispatcher->messages().size(), before);
            continue;
        }
        ASSERT_TRUE(probed);
        ASSERT_TRUE(wait_for([&] { return dispatcher->messages().size() >= before + 2; }, 30s));
        const auto msgs = dispatcher->messages();
        EXPECT_EQ(msgs[before].correlation_id, std::optional<std::string>(c.name));
        EXPECT_EQ(msgs[before].payload.get<std::string>().size(), payload_bytes);
        EXPECT_EQ(msgs[before + 1].correlation_id, std::optional<std::string>("probe"));
        EXPECT_EQ(relay.sessions(), sessions);
    }
    // Each connection that ended was failed by the layer as a message over its bound (it
    // sends close code 1009, which the peer may or may not read before the socket goes).
    const auto errors = cap.with_event("commandws.reader.error");
    ASSERT_EQ(errors.size(), 4u);
    for (const auto& e : errors)
        EXPECT_NE(e.field("error")->find("exceeded the locally configured limit"),
                  std::string::npos)
            << *e.field("error");
}

// A message holding more values than a document may (empty strings, empty objects: a few
// bytes of text each, about a hundred bytes of memory each once read) is a malformed frame
// like any other: it is logged and dropped, and the connection lives on. Within the bound
// a large frame is still read.
TEST_F(ClientTest, AFrameOverTheValueBoundIsAMalformedFrameAndTheConnectionLivesOn) {
    constexpr std::size_t kMiB = 1024 * 1024;
    const auto frame_of = [](std::string_view item, std::size_t bytes) {
        std::string s = R"({"type":"brand_new","payload":[)";
        while (s.size() + item.size() + 3 <= bytes) {
            if (s.back() != '[') s += ',';
            s += item;
        }
        return s + "]}";
    };
    rmm_base::log::ScopedCapture cap;
    start(config());
    ASSERT_TRUE(connected_with_heartbeats());
    // One frame just under 4 MiB, and one message of 16 MiB in four frames.
    ASSERT_TRUE(relay.send_text(frame_of(R"("")", 4 * kMiB - 1)));
    ASSERT_TRUE(relay.send_text_frames(frame_of("{}", 16 * kMiB), {4 * kMiB - 1}));
    // Within the bound: about 100,000 values.
    const std::string within = frame_of("{}", 300000);
    ASSERT_TRUE(relay.send_text(within));
    ASSERT_TRUE(relay.send_text(R"({"type":"cmd_open_terminal","correlationId":"after"})"));
    ASSERT_TRUE(wait_for([&] { return dispatcher->messages().size() >= 2; }, 60s));
    const auto msgs = dispatcher->messages();
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].kind, ServerMessage::Kind::Unknown);
    EXPECT_EQ(msgs[0].payload.size(), (within.size() - 32) / 3);
    EXPECT_EQ(msgs[1].correlation_id, std::optional<std::string>("after"));
    const auto decode = cap.with_event("commandws.reader.json_decode");
    ASSERT_EQ(decode.size(), 2u);
    for (const auto& d : decode)
        EXPECT_EQ(d.field("error")->rfind(
                      "more than " + std::to_string(rmm_base::json::kMaxValues) + " values", 0),
                  0u)
            << *d.field("error");
    EXPECT_EQ(relay.sessions(), 1u);
}

// Texts the peer chose reach the log cut to a bound, whole characters, saying so.
TEST_F(ClientTest, PeerTextsInLogRecordsAreCut) {
    rmm_base::log::ScopedCapture cap;
    start(config());
    ASSERT_TRUE(connected_with_heartbeats());
    const std::string long_type(4 * 1024 * 1024 - 2048, 't');
    const std::string long_id = std::string(255, 'c') + "\xC3\xA9" + std::string(1000, 'c');
    const std::string long_key(1024 * 1024, 't');
    const std::string first =
        R"({"type":")" + long_type + R"(","correlationId":")" + long_id + R"("})";
    ASSERT_TRUE(relay.send_text(first));
    ASSERT_TRUE(relay.send_text(R"({"type":"response","correlationId":")" + long_id + R"("})"));
    ASSERT_TRUE(relay.send_text(R"({"type":"x","payload":{")" + long_key + R"(":1,")" + long_key +
                                R"(":2}})"));
    ASSERT_TRUE(relay.send_text(R"({"type":"cmd_open_terminal","correlationId":"after"})"));
    ASSERT_TRUE(wait_for([&] { return dispatcher->messages().size() >= 2; }, 30s));
    const auto recv = cap.with_event("commandws.reader.frame_recv");
    ASSERT_GE(recv.size(), 3u);
    EXPECT_EQ(recv[0].field("kind"), std::string(256, 't') + "...[cut from " +
                                         std::to_string(long_type.size()) + " bytes]");
    // The bound falls inside "é": the cut is before it.
    EXPECT_EQ(recv[0].field("correlation_id"), std::string(255, 'c') + "...[cut from 1257 bytes]");
    EXPECT_EQ(recv[0].field("bytes"), std::to_string(first.size()));
    const auto orphan = cap.with_event("commandws.reader.orphan_response");
    ASSERT_EQ(orphan.size(), 1u);
    EXPECT_EQ(orphan[0].field("correlation_id"), recv[1].field("correlation_id"));
    const auto decode = cap.with_event("commandws.reader.json_decode");
    ASSERT_EQ(decode.size(), 1u);
    const std::string error = *decode[0].field("error");
    EXPECT_EQ(error.rfind("duplicate field `ttt", 0), 0u) << error.substr(0, 300);
    EXPECT_LT(error.size(), 300u);
    EXPECT_NE(error.find("...[cut from "), std::string::npos);
    EXPECT_EQ(decode[0].field("preview")->size(), 120u);
    // Nothing above was too much for the connection.
    EXPECT_EQ(relay.sessions(), 1u);
}

// A server that floods the link with frames that each give a record (garbage, binary frames,
// responses nobody waits for, messages whose dispatch fails) gets the first records of each
// kind in a window, over all the client's connections; how many of each kind were left out
// is told once, here (the window outlasting the test) when the client ends, not at the end
// of each connection.
TEST_F(ClientTest, RecordsOfTheServersFramesAreBoundedOverItsConnections) {
    constexpr std::size_t kLetThrough = 5;
    constexpr int kRounds = 200;
    rmm_base::log::ScopedCapture cap;
    dispatcher->fail = true;
    client::ClientTuning tuning;
    tuning.peer_records = {kLetThrough, std::chrono::hours(1)};
    start(config(), tuning);
    ASSERT_TRUE(connected_with_heartbeats());
    for (int i = 0; i < kRounds; ++i) {
        ASSERT_TRUE(relay.send_text("{"));
        ASSERT_TRUE(relay.send_binary("\x01"));
        ASSERT_TRUE(relay.send_text(R"({"type":"response","correlationId":"nobody-)" +
                                    std::to_string(i) + R"("})"));
        ASSERT_TRUE(relay.send_text(R"({"type":"brand_new","payload":)" + std::to_string(i) + "}"));
    }
    // Frames are read in order: the last one dispatched, all were read.
    ASSERT_TRUE(wait_for([&] { return dispatcher->messages().size() >= kRounds; }, 60s));
    const std::vector<std::string> peer_events{
        "commandws.reader.json_decode", "commandws.reader.binary_frame",
        "commandws.reader.frame_recv", "commandws.reader.orphan_response",
        "commandws.reader.dispatch_err"};
    for (const auto& e : peer_events) EXPECT_EQ(cap.with_event(e).size(), kLetThrough) << e;
    // The records let through are those of the first frames, with their fields.
    EXPECT_EQ(cap.with_event("commandws.reader.orphan_response")[0].field("correlation_id"),
              "nobody-0");
    EXPECT_EQ(cap.with_event("commandws.reader.json_decode")[0].field("preview"), "{");
    EXPECT_FALSE(cap.has_event("log.suppressed"));

    // What each kind left out, as told so far.
    const auto told = [&] {
        std::map<std::string, std::uint64_t> out;
        for (const auto& r : cap.with_event("log.suppressed")) {
            EXPECT_EQ(r.target, "rmm_commandws::reader");
            EXPECT_EQ(r.level, *r.field("suppressed_event") == "commandws.reader.frame_recv"
                                   ? rmm_base::log::Level::Info
                                   : rmm_base::log::Level::Warn);
            out[*r.field("suppressed_event")] += std::stoull(*r.field("count"));
        }
        return out;
    };
    ASSERT_TRUE(relay.send_close());

    // A new connection does not start the bound afresh: still nothing let through.
    ASSERT_TRUE(wait_for([&] { return relay.open_sessions() == 1 && relay.sessions() == 2; }));
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(relay.send_text("{"));
    ASSERT_TRUE(relay.send_text(R"({"type":"brand_new"})"));
    ASSERT_TRUE(wait_for([&] { return dispatcher->messages().size() >= kRounds + 1; }));
    for (const auto& e : peer_events) EXPECT_EQ(cap.with_event(e).size(), kLetThrough) << e;
    ASSERT_TRUE(relay.drop());
    ASSERT_TRUE(wait_for([&] { return relay.open_sessions() == 1 && relay.sessions() == 3; }));
    // The ends of the connections told nothing; the client's end tells each kind once.
    EXPECT_FALSE(cap.has_event("log.suppressed"));
    stop();
    const std::uint64_t over = kRounds - kLetThrough;
    const std::map<std::string, std::uint64_t> all{
        {"commandws.reader.json_decode", over + 10},
        {"commandws.reader.binary_frame", over},
        {"commandws.reader.frame_recv", 2 * kRounds - kLetThrough + 1},
        {"commandws.reader.orphan_response", over},
        {"commandws.reader.dispatch_err", over + 1}};
    EXPECT_EQ(told(), all);
    EXPECT_EQ(cap.with_event("log.suppressed").size(), 5u);
}

// A server that sends one bad frame and drops the connection, over and over, meets one bound
// over all the connections: their ends tell nothing, and what was left out is told once,
// here (the window outlasting the test) when the client ends.
TEST_F(ClientTest, OneBadFrameOnEachOfManyConnectionsMeetsOneBoundOverThemAll) {
    constexpr std::size_t kLetThrough = 2;
    constexpr std::size_t kConnections = 30;
    rmm_base::log::ScopedCapture cap;
    auto c = config();
    c.backoff_initial_ms = 10;
    c.backoff_max_ms = 20;
    client::ClientTuning tuning;
    tuning.peer_records = {kLetThrough, std::chrono::hours(1)};
    start(c, tuning);
    // Connection i is the only one open, and its writer is idle (so that its reader is what
    // sees the connection end), once the one before is gone and it sent its first ping and
    // both heartbeats.
    const auto settled = [&](std::size_t i) {
        if (relay.open_sessions() != 1) return false;
        std::size_t pings = 0, texts = 0;
        for (const auto& f : relay.frames()) {
            if (f.connection != i) continue;
            pings += f.kind == RelayFrame::Kind::Ping ? 1 : 0;
            texts += f.kind == RelayFrame::Kind::Text ? 1 : 0;
        }
        return pings >= 1 && texts >= 2;
    };
    for (std::size_t i = 1; i <= kConnections; ++i) {
        ASSERT_TRUE(wait_for([&] { return settled(i); }, 10s)) << i;
        ASSERT_TRUE(relay.send_text("{"));
        ASSERT_TRUE(relay.drop());
    }
    ASSERT_TRUE(
        wait_for([&] { return cap.with_event("commandws.reader.exit").size() == kConnections; }));
    EXPECT_EQ(cap.with_event("commandws.reader.json_decode").size(), kLetThrough);
    EXPECT_FALSE(cap.has_event("log.suppressed"));
    stop();
    const auto told = cap.with_event("log.suppressed");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].field("suppressed_event"), "commandws.reader.json_decode");
    EXPECT_EQ(told[0].field("count"), std::to_string(kConnections - kLetThrough));
    EXPECT_EQ(told[0].target, "rmm_commandws::reader");
}

// What the bound left out is told once its window has passed, while the connection stays up
// and no further frame comes.
TEST_F(ClientTest, WhatTheBoundLeftOutIsToldOnceItsWindowHasPassed) {
    constexpr int kFrames = 10;
    rmm_base::log::ScopedCapture cap;
    client::ClientTuning tuning;
    tuning.peer_records = {1, 300ms};
    start(config(), tuning);
    ASSERT_TRUE(connected_with_heartbeats());
    for (int i = 0; i < kFrames; ++i) ASSERT_TRUE(relay.send_text("{"));
    // Each frame gave a record or was counted, and every count was told (however the frames
    // fell into windows).
    const auto accounted = [&] {
        std::uint64_t n = cap.with_event("commandws.reader.json_decode").size();
        for (const auto& r : cap.with_event("log.suppressed")) n += std::stoull(*r.field("count"));
        return n;
    };
    ASSERT_TRUE(wait_for([&] { return accounted() == kFrames; }, 10s)) << accounted();
    EXPECT_TRUE(cap.has_event("log.suppressed"));
    EXPECT_EQ(relay.sessions(), 1u);
    EXPECT_EQ(relay.open_sessions(), 1u);
}

// A server that completes every upgrade and closes at once is dialled again after the growing
// delay of a failed attempt; a connection that lasted the stable time starts the delay again,
// one that ended 1 ns sooner does not.
TEST_F(ClientTest, OnlyAConnectionThatLastedStartsTheReconnectDelayAgain) {
    rmm_base::log::ScopedCapture cap;
    rmm_base::metrics::ScopedRecorder rec;
    relay.set_close_after_accept(true);
    auto c = config();
    c.backoff_initial_ms = 100;
    c.backoff_max_ms = 100000;
    c.stable_session_ms = 1000;
    const auto stable = std::chrono::milliseconds(c.stable_session_ms);
    start_stepped(c);
    // The client has connection `n` up (and so has read the clock for its start).
    const auto up = [&](std::size_t n) {
        return run_until([&] {
            return cap.with_event("commandws.connect.ok").size() == n && relay.sessions() == n;
        });
    };
    ASSERT_TRUE(up(1));
    // Connections 1 to 3 are closed as soon as they are up: the delay doubles each time.
    for (std::size_t n = 2; n <= 3; ++n) {
        ASSERT_TRUE(next_delay(100 << (n - 2))) << n;
        ASSERT_TRUE(up(n)) << n;
    }
    relay.set_close_after_accept(false);
    ASSERT_TRUE(next_delay(400));
    // Connection 4 lasts 1 ns less than the stable time: the delay goes on growing.
    ASSERT_TRUE(up(4));
    EXPECT_EQ(clock.waiting(), 0u);  // the connection's own timers are not on this clock
    step(stable - 1ns);
    ASSERT_TRUE(relay.drop());
    ASSERT_TRUE(next_delay(800));
    // Connections 5 and 6 last exactly the stable time: each delay after them is the initial
    // one (without the reset the first would be 1600 ms).
    for (std::size_t n = 5; n <= 6; ++n) {
        ASSERT_TRUE(up(n));
        step(stable);
        ASSERT_TRUE(relay.drop());
        ASSERT_TRUE(next_delay(100)) << n;
    }
    ASSERT_TRUE(up(7));
    stop_stepped();
    EXPECT_EQ(relay.upgrades().size(), 7u);
    EXPECT_EQ(provider->gets, 7);
    EXPECT_EQ(rec.counter_value("veltrane_ws_reconnects_total"), 0u);
}

// Tiers due at the same moment go out in a random order: with the light and full periods
// equal, every round sends both, and over the rounds both orders occur.
TEST_F(ClientTest, HeartbeatTiersDueTogetherGoOutInARandomOrder) {
    client::ClientTuning tuning;
    tuning.heartbeat_periods.light = 20ms;
    tuning.heartbeat_periods.full = 20ms;
    tuning.heartbeat_periods.extended = std::chrono::hours(1);
    start(config(), tuning);
    const auto heartbeats = [&] {
        std::vector<std::string> out;
        for (const auto& t : relay.text_frames()) {
            const auto type = Json::parse(t)["type"].get<std::string>();
            if (type.starts_with("heartbeat_")) out.push_back(type);
        }
        return out;
    };
    constexpr std::size_t kRounds = 40;
    ASSERT_TRUE(wait_for([&] { return heartbeats().size() >= 2 + 2 * kRounds; }, 60s));
    stop();
    const auto sent = heartbeats();
    ASSERT_EQ(relay.sessions(), 1u);
    EXPECT_EQ(sent[0], "heartbeat_light");  // at connect: light, then full
    EXPECT_EQ(sent[1], "heartbeat_full");
    std::size_t light_first = 0, full_first = 0;
    for (std::size_t i = 2; i + 1 < sent.size(); i += 2) {
        const std::set<std::string> round = {sent[i], sent[i + 1]};
        ASSERT_EQ(round, (std::set<std::string>{"heartbeat_light", "heartbeat_full"})) << i;
        (sent[i] == "heartbeat_light" ? light_first : full_first) += 1;
    }
    EXPECT_GT(light_first, 0u);
    EXPECT_GT(full_first, 0u);
}

TEST_F(ClientTest, RequestTimesOutAndTheLateResponseIsAnOrphan) {
    rmm_base::log::ScopedCapture cap;
    relay.set_answer_requests(true, "{}", 300ms);
    start(config());
    ASSERT_TRUE(connected_with_heartbeats());
    ClientApi api(inbox, 50ms);
    auto r = runtime->block_on(api.request("script_progress_emit", Json::object()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), WsError::Kind::CorrelationTimeout);
    EXPECT_EQ(inbox->correlation().len(), 0u);
    EXPECT_TRUE(wait_for([&] { return cap.has_event("commandws.reader.orphan_response"); }));
    EXPECT_EQ(r.error().to_string(),
              "correlation timeout: " +
                  *cap.with_event("commandws.reader.orphan_response")[0].field("correlation_id"));
}

TEST_F(ClientTest, PendingRequestFailsAtOnceWhenTheConnectionDrops) {
    rmm_base::log::ScopedCapture cap;
    start(config());
    ASSERT_TRUE(connected_with_heartbeats());
    ClientApi api(inbox, 30s);
    auto pending = rt::spawn(runtime->executor(), api.request("telemetry.batch", Json::array()));
    ASSERT_TRUE(wait_for([&] { return relay.text_frames().size() == 3; }));  // the request went out
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(relay.drop());
    auto joined = runtime->block_on(pending.join());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    ASSERT_TRUE(joined);
    ASSERT_FALSE(*joined);
    EXPECT_EQ(joined->error().kind(), WsError::Kind::RequestCancelled);
    ASSERT_TRUE(wait_for([&] { return cap.has_event("commandws.correlation.cancel_all"); }));
    auto cancel = cap.with_event("commandws.correlation.cancel_all");
    ASSERT_EQ(cancel.size(), 1u);
    EXPECT_EQ(cancel[0].field("reason"), "connection_closed");
    EXPECT_EQ(cancel[0].field("cancelled"), "1");
    // The client comes back with a fresh light and full heartbeat.
    EXPECT_TRUE(wait_for([&] { return relay.sessions() >= 2; }));
    EXPECT_TRUE(wait_for([&] { return relay.text_frames().size() >= 5; }))
        << relay.text_frames().size() << " " << relay.frames().size();
}

// With no stable time, every connection that came up starts the delay again: a server that
// closes each one at once is dialled again after the initial delay each time, and no attempt
// counts as failed.
TEST_F(ClientTest, AcceptThenCloseReconnectsAtTheInitialDelayWithoutCountingFailures) {
    rmm_base::log::ScopedCapture cap;
    rmm_base::metrics::ScopedRecorder rec;
    relay.set_close_after_accept(true);
    auto c = config();
    c.backoff_initial_ms = 50;
    c.stable_session_ms = 0;  // every connection that came up counts as one that lasted
    start_stepped(c);
    ASSERT_TRUE(run_until([&] { return relay.sessions() == 1; }));
    for (std::size_t n = 2; n <= 5; ++n) {
        ASSERT_TRUE(next_delay(50)) << n;
        ASSERT_TRUE(run_until([&] { return relay.sessions() == n; })) << n;
    }
    stop_stepped();
    EXPECT_EQ(provider->gets, 5);
    EXPECT_EQ(rec.counter_value("veltrane_ws_reconnects_total"), 0u);
    auto closes = cap.with_event("commandws.reader.close");
    ASSERT_FALSE(closes.empty());
    EXPECT_EQ(closes[0].field("code"), "1000");
    EXPECT_EQ(closes[0].message, "server sent close frame");
    EXPECT_TRUE(cap.has_event("commandws.reader.exit"));
}

// Each refused upgrade is a failed attempt: the delay doubles up to its ceiling, each one
// drawn within 20 % of its base.
TEST_F(ClientTest, RefusedUpgradesBackOffExponentiallyWithJitter) {
    rmm_base::log::ScopedCapture cap;
    rmm_base::metrics::ScopedRecorder rec;
    relay.set_reject_status(401);
    auto c = config();
    c.backoff_initial_ms = 60;
    c.backoff_max_ms = 480;
    start_stepped(c);
    ASSERT_TRUE(run_until([&] { return relay.upgrades().size() == 1; }));
    const std::vector<std::uint64_t> bases{60, 120, 240, 480, 480, 480};
    bool jittered = false;
    for (std::size_t i = 0; i < bases.size(); ++i) {
        const auto delay = next_delay(bases[i]);
        ASSERT_TRUE(delay) << i;
        jittered = jittered || delay->count() != static_cast<std::int64_t>(bases[i]);
        ASSERT_TRUE(run_until([&] { return relay.upgrades().size() == i + 2; })) << i;
    }
    // Six delays all drawn at their base: less than one chance in 10^11 with the jitter drawn.
    EXPECT_TRUE(jittered);
    ASSERT_TRUE(run_until([&] { return clock.waiting() == 1; }));
    stop_stepped();
    EXPECT_EQ(rec.counter_value("veltrane_ws_reconnects_total"), 7u);
    auto errs = cap.with_event("commandws.connect.err");
    ASSERT_EQ(errs.size(), 7u);
    EXPECT_EQ(errs[0].field("error"),
              "websocket transport: upgrade refused: HTTP 401 Unauthorized");
    EXPECT_EQ(provider->forced, 0);
    EXPECT_EQ(provider->gets, 7);
}

TEST_F(ClientTest, CompressionOffersExactlyPermessageDeflate) {
    relay.set_deflate(true);
    auto c = config();
    c.compression = true;
    start(c);
    ASSERT_TRUE(connected_with_heartbeats());
    auto ups = relay.upgrades();
    ASSERT_EQ(ups.size(), 1u);
    EXPECT_EQ(ups[0].header_count("Sec-WebSocket-Extensions"), 1u);
    EXPECT_EQ(ups[0].header("Sec-WebSocket-Extensions"),
              std::optional<std::string>("permessage-deflate"));
    bool negotiated = false;
    for (const auto& [k, v] : relay.last_response_headers())
        if (k == "Sec-WebSocket-Extensions" && v.find("permessage-deflate") == 0) negotiated = true;
    EXPECT_TRUE(negotiated);
    // Compressed frames flow both ways.
    const std::string big(100000, 'x');
    ASSERT_TRUE(relay.send_text(R"({"type":"cmd_update","payload":")" + big + R"("})"));
    ASSERT_TRUE(wait_for([&] { return !dispatcher->messages().empty(); }));
    EXPECT_EQ(dispatcher->messages()[0].payload, Json(big));
    EXPECT_EQ(Json::parse(relay.text_frames()[0])["type"], "heartbeat_light");
}

// The stop ends the connection at once: it neither waits for the pending request's limit
// (10 min) nor runs out its own grace (1 min); 20 s is for a close frame and a socket's end.
TEST_F(ClientTest, ShutdownWhileConnectedSendsACloseFrameAndFailsPendingRequests) {
    client::ClientTuning tuning;
    tuning.shutdown_grace = std::chrono::minutes(1);
    start(config(), tuning);
    ASSERT_TRUE(connected_with_heartbeats());
    ClientApi api(inbox, std::chrono::minutes(10));
    auto pending = rt::spawn(runtime->executor(), api.request("telemetry.batch", Json::object()));
    ASSERT_TRUE(wait_for([&] { return inbox->correlation().len() == 1; }));
    const auto took = stop();
    EXPECT_LT(took, 20s);
    auto joined = runtime->block_on(pending.join());
    ASSERT_TRUE(joined && !*joined);
    EXPECT_EQ(joined->error().kind(), WsError::Kind::RequestCancelled);
    ASSERT_TRUE(wait_for([&] {
        for (const auto& f : relay.frames())
            if (f.kind == RelayFrame::Kind::Close) return true;
        return false;
    }));
    for (const auto& f : relay.frames()) {
        if (f.kind == RelayFrame::Kind::Close) {
            EXPECT_FALSE(f.close_code);
        }
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(relay.accept_times().size(), 1u);  // no reconnect after shutdown
}

// The delay before the next attempt is waited on a clock that is never stepped, and the stop
// may wait an hour for the client: a stop that waited for the delay would never end, and one
// that ends (`stop_stepped` gives it 30 s) did not wait for it.
TEST_F(ClientTest, ShutdownWhileWaitingForTheNextAttemptEndsAtOnce) {
    provider->fail = true;
    auto c = config();
    c.backoff_initial_ms = 60000;
    c.backoff_max_ms = 60000;
    client::ClientTuning tuning;
    tuning.shutdown_grace = std::chrono::hours(1);
    start_stepped(c, tuning);
    ASSERT_TRUE(run_until([&] { return clock.waiting() == 1; }));  // the delay has begun
    stop_stepped();
    EXPECT_EQ(clock.waiting(), 0u);
    EXPECT_EQ(provider->gets, 1);
    EXPECT_TRUE(relay.accept_times().empty());
}

TEST_F(ClientTest, AttemptFailuresCarryTheirErrors) {
    struct Case {
        std::string url;
        std::string error_prefix;
    };
    const std::string tls_to_plain =
        "wss://127.0.0.1:" + std::to_string(relay.port()) + "/api/v2/relay/agent";
    std::vector<Case> cases{
        {"http://127.0.0.1/x", "invalid url: URL scheme is not supported"},
        {"not a url", "invalid url: "},
        {tls_to_plain, "tls handshake: "},
        {"ws://127.0.0.1:1/api/v2/relay/agent", "websocket transport: connect: "},
    };
    for (const auto& c : cases) {
        auto cfg = config();
        cfg.url = c.url;
        WsClient client(
            cfg, provider,
            std::make_shared<heartbeat::StaticPayloadBuilder>("1", std::vector<std::string>{}),
            dispatcher);
        auto r = runtime->block_on(client.run_once());
        ASSERT_FALSE(r) << c.url;
        EXPECT_EQ(r.error().to_string().rfind(c.error_prefix, 0), 0u)
            << c.url << " -> " << r.error().to_string();
    }
    provider->fail = true;
    WsClient client(
        config(), provider,
        std::make_shared<heartbeat::StaticPayloadBuilder>("1", std::vector<std::string>{}),
        dispatcher);
    auto r = runtime->block_on(client.run_once());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), WsError::Kind::JwtRefresh);
}

TEST_F(ClientTest, PingsAtOnceThenOnTheInterval) {
    // The times of connection `n`'s pings.
    auto pings = [&](std::size_t n) {
        std::vector<std::chrono::steady_clock::time_point> out;
        for (const auto& f : relay.frames())
            if (f.kind == RelayFrame::Kind::Ping && f.connection == n) out.push_back(f.at);
        return out;
    };
    // The first ping goes out as soon as the connection is up: with an interval of an hour,
    // one that waited for the interval would not come at all.
    client::ClientTuning hourly;
    hourly.ping_interval = std::chrono::hours(1);
    start(config(), hourly);
    ASSERT_TRUE(wait_for([&] { return pings(1).size() == 1; }, 30s));
    stop();
    // Then one each interval. The cadence starts when the connection is up, which is after the
    // upgrade request arrived: ping i is never seen before i periods have passed since then.
    client::ClientTuning tuning;
    tuning.ping_interval = 100ms;
    start(config(), tuning);
    ASSERT_TRUE(wait_for([&] { return pings(2).size() >= 4; }, 30s));
    auto at = pings(2);
    ASSERT_EQ(relay.upgrades().size(), 2u);
    for (std::size_t i = 1; i < at.size(); ++i)
        EXPECT_GE(at[i] - relay.upgrades()[1].at, 100ms * i) << i;
    for (const auto& f : relay.frames()) {
        if (f.kind == RelayFrame::Kind::Ping) {
            EXPECT_TRUE(f.data.empty());
        }
    }
}

TEST_F(ClientTest, AHandshakeThatNeverAnswersIsBounded) {
    // A listener that never accepts: the kernel completes TCP, nobody answers the upgrade.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    auto cfg = config();
    cfg.url =
        "ws://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/api/v2/relay/agent";
    client::ClientTuning tuning;
    tuning.handshake_timeout = 300ms;
    WsClient client(
        cfg, provider,
        std::make_shared<heartbeat::StaticPayloadBuilder>("1", std::vector<std::string>{}),
        dispatcher, tuning);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = runtime->block_on(client.run_once());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "websocket transport: handshake timed out");
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class TempDir {
  public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "commandws-XXXXXX").string();
        path = mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::filesystem::path path;
};

TEST_F(ClientTest, TlsTrustsTheEmbeddedRootsPlusTheExtraRootAndChecksTheName) {
    RMM_SKIP_WITHOUT_LOCALHOST();
    TempDir dir;
    auto pki = rmm_testing::TestPki::create(dir.path / "good", {"localhost"});
    auto other = rmm_testing::TestPki::create(dir.path / "other", {"elsewhere.test"});
    const std::uint16_t good_port =
        relay.start_tls_front(pki.leaf_chain.string(), pki.leaf_key.string());
    const std::string root = read_file(pki.root_cert);
    auto make = [&](std::string url, std::optional<std::string> extra) {
        auto cfg = config();
        cfg.url = std::move(url);
        client::ClientTuning t;
        t.extra_root_pem = std::move(extra);
        return WsClient(
            cfg, provider,
            std::make_shared<heartbeat::StaticPayloadBuilder>("1", std::vector<std::string>{}),
            dispatcher, t);
    };
    const std::string good_url =
        "wss://localhost:" + std::to_string(good_port) + "/api/v2/relay/agent";

    // Only the embedded public roots: the test root is not among them.
    auto untrusted = make(good_url, std::nullopt);
    auto r1 = runtime->block_on(untrusted.run_once());
    ASSERT_FALSE(r1);
    EXPECT_EQ(r1.error().kind(), WsError::Kind::Tls) << r1.error().to_string();
    EXPECT_NE(r1.error().to_string().find("certificate verify failed"), std::string::npos)
        << r1.error().to_string();

    // With the extra root the connection comes up and heartbeats flow.
    auto cfg = config();
    cfg.url = good_url;
    client::ClientTuning tuning;
    tuning.extra_root_pem = root;
    start(cfg, tuning);
    ASSERT_TRUE(connected_with_heartbeats());
    EXPECT_EQ(relay.upgrades().at(0).header("Host"),
              std::optional<std::string>("localhost:" + std::to_string(good_port)));
    stop();

    // A certificate for another name is refused even though its root is trusted.
    FakeRelayWs second;
    const std::uint16_t other_port =
        second.start_tls_front(other.leaf_chain.string(), other.leaf_key.string());
    auto mismatch = make("wss://localhost:" + std::to_string(other_port) + "/api/v2/relay/agent",
                         read_file(other.root_cert));
    auto r2 = runtime->block_on(mismatch.run_once());
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().kind(), WsError::Kind::Tls) << r2.error().to_string();
    EXPECT_TRUE(second.upgrades().empty());
}

}  // namespace
