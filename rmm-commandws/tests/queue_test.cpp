// Outbound queue, request table, request facade, heartbeat scheduler and multiplexer,
// without a network peer.
#include <gtest/gtest.h>

#include <array>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include <rmm_agent_api/time_source.hpp>
#include <rmm_base/log.hpp>
#include <rmm_base/metrics.hpp>
#include <rmm_base/rt.hpp>

#include <rmm_commandws/client.hpp>
#include <rmm_commandws/correlation.hpp>
#include <rmm_commandws/dispatcher.hpp>
#include <rmm_commandws/heartbeat.hpp>
#include <rmm_commandws/writer.hpp>

namespace {

using namespace rmm_commandws;
namespace rt = rmm_base::rt;
using namespace std::chrono_literals;

template <class T>
T run(boost::asio::awaitable<T> a) {
    auto runtime = rt::Runtime::create();
    return (*runtime)->block_on(std::move(a));
}

TEST(OutboundQueue, BestEffortDropsAndCountsWhileWaitingSendsWaitForASlot) {
    rmm_base::metrics::ScopedRecorder rec;
    auto body = []() -> boost::asio::awaitable<void> {
        auto [tx, rx] = writer::make_queue(2);
        auto a = tx.send_best_effort(AgentMessage::telemetry(Json(1)));
        auto b = co_await tx.send(AgentMessage::heartbeat(HeartbeatTier::Light, Json(2)));
        EXPECT_TRUE(a && *a);
        EXPECT_TRUE(b);
        // Full: a heartbeat is dropped (success for send), a best-effort send says false.
        auto c = co_await tx.send(AgentMessage::heartbeat(HeartbeatTier::Full, Json(3)));
        EXPECT_TRUE(c);
        auto d = tx.send_best_effort(AgentMessage::update_status(Json(4)));
        EXPECT_TRUE(d && !*d);
        // A request waits until the writer takes a message out.
        auto ex = co_await boost::asio::this_coro::executor;
        auto waiting = rt::spawn(ex, tx.send(AgentMessage::request("r", "a", Json(5))));
        co_await rt::sleep(50ms);
        EXPECT_FALSE(waiting.is_finished());
        auto first = co_await rx.recv();
        EXPECT_TRUE(first && first->payload == Json(1));
        auto joined = co_await waiting.join();
        EXPECT_TRUE(joined && *joined);
        auto second = co_await rx.recv();
        auto third = co_await rx.recv();
        EXPECT_TRUE(second && second->payload == Json(2));
        EXPECT_TRUE(third && third->kind == AgentMessage::Kind::Request);
        // Closed: every send fails with ChannelClosed.
        rx.close();
        auto e = co_await tx.send(AgentMessage::telemetry(Json(6)));
        auto f = co_await tx.send(AgentMessage::response("x", Json(7)));
        EXPECT_TRUE(!e && e.error().kind() == WsError::Kind::ChannelClosed);
        EXPECT_TRUE(!f && f.error().kind() == WsError::Kind::ChannelClosed);
    };
    run(body());
    EXPECT_EQ(rec.counter_value("veltrane_ws_telemetry_dropped_total", {{"kind", "heartbeat"}}),
              1u);
    EXPECT_EQ(rec.counter_value("veltrane_ws_telemetry_dropped_total", {{"kind", "update_status"}}),
              1u);
    EXPECT_EQ(rec.gauge_value("veltrane_ws_outbound_queue_depth"), 2.0);
}

TEST(OutboundQueue, FullQueueOf1024DropsHeartbeatAndRequestWaits) {
    rmm_base::metrics::ScopedRecorder rec;
    auto body = []() -> boost::asio::awaitable<void> {
        auto [tx, rx] = writer::make_queue(1024);
        for (int i = 0; i < 1024; ++i) (void)tx.send_best_effort(AgentMessage::telemetry(Json(i)));
        auto hb = co_await tx.send(AgentMessage::heartbeat(HeartbeatTier::Light, Json::object()));
        EXPECT_TRUE(hb);
        auto ex = co_await boost::asio::this_coro::executor;
        auto req = rt::spawn(ex, tx.send(AgentMessage::request("r", "a", Json())));
        co_await rt::sleep(30ms);
        EXPECT_FALSE(req.is_finished());
        (void)co_await rx.recv();
        auto done = co_await req.join_for(30s);  // the freed slot, taken in milliseconds
        EXPECT_TRUE(done);
    };
    run(body());
    EXPECT_EQ(rec.counter_value("veltrane_ws_telemetry_dropped_total", {{"kind", "heartbeat"}}),
              1u);
}

TEST(OutboundQueue, LastSenderGoneEndsTheReceiverAfterDraining) {
    auto body = []() -> boost::asio::awaitable<void> {
        auto q = writer::make_queue(4);
        std::optional<OutboundSender> tx(std::move(q.first));
        (void)tx->send_best_effort(AgentMessage::telemetry(Json(1)));
        tx.reset();
        auto a = co_await q.second.recv();
        auto b = co_await q.second.recv();
        EXPECT_TRUE(a.has_value());
        EXPECT_FALSE(b.has_value());
    };
    run(body());
}

TEST(Correlation, IdsFulfilOrphansAndCancelAll) {
    rmm_base::metrics::ScopedRecorder rec;
    rmm_base::log::ScopedCapture cap;
    CorrelationMap map;
    auto [id, rx] = map.register_request();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    for (char c : id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-');
    EXPECT_EQ(rec.gauge_value("veltrane_ws_pending_requests"), 1.0);
    EXPECT_TRUE(map.fulfil(id, Json(42)));
    EXPECT_FALSE(map.fulfil(id, Json(43)));  // one-shot
    EXPECT_EQ(rec.gauge_value("veltrane_ws_pending_requests"), 0.0);
    auto got = run(rx.recv());
    EXPECT_EQ(got, std::optional<Json>(Json(42)));

    // Empty map: gauge 0, no record.
    map.cancel_all("connection_closed");
    EXPECT_FALSE(cap.has_event("commandws.correlation.cancel_all"));

    auto [id2, rx2] = map.register_request();
    auto [id3, rx3] = map.register_request();
    EXPECT_NE(id2, id3);
    map.cancel_all("connection_closed");
    EXPECT_EQ(map.len(), 0u);
    EXPECT_EQ(rec.gauge_value("veltrane_ws_pending_requests"), 0.0);
    auto c2 = run(rx2.recv());
    EXPECT_FALSE(c2.has_value());
    auto recs = cap.with_event("commandws.correlation.cancel_all");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].field("cancelled"), "2");
    EXPECT_EQ(recs[0].field("reason"), "connection_closed");
    EXPECT_EQ(recs[0].message, "cancelled pending requests on disconnect");
}

TEST(RequestFacade, BeforeAnyConnectionFailsAtOnceWithoutRegistering) {
    rmm_base::metrics::ScopedRecorder rec;
    auto inbox = std::make_shared<InnerInbox>();
    EXPECT_FALSE(inbox->current_tx());
    ClientApi api(inbox, 250ms);
    auto r = run(api.request("script_progress_emit", Json::object()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "channel closed");
    EXPECT_FALSE(rec.gauge_value("veltrane_ws_pending_requests").has_value());
}

TEST(RequestFacade, TimeoutRemovesTheEntryAndCancelFailsAtOnce) {
    auto body = []() -> boost::asio::awaitable<void> {
        auto inbox = std::make_shared<InnerInbox>();
        auto [tx, rx] = writer::make_queue(8);
        inbox->set_tx(tx);
        ClientApi api(inbox, 100ms);
        auto r = co_await api.request("a", Json(1));
        EXPECT_FALSE(r);
        if (!r) {
            EXPECT_EQ(r.error().kind(), WsError::Kind::CorrelationTimeout);
            auto queued = co_await rx.recv();
            EXPECT_TRUE(queued &&
                        r.error().to_string() == "correlation timeout: " + *queued->correlation_id);
        }
        EXPECT_EQ(inbox->correlation().len(), 0u);

        // Cancelled while waiting: fails at once, not at its limit of 10 min (30 s is for a
        // wake-up).
        ClientApi slow(inbox, std::chrono::minutes(10));
        auto ex = co_await boost::asio::this_coro::executor;
        auto pending = rt::spawn(ex, slow.request("a", Json(2)));
        auto queued = co_await rx.recv();  // sent, so registered
        EXPECT_TRUE(queued);
        inbox->correlation().cancel_all("connection_closed");
        auto ended = co_await pending.join_for(30s);
        EXPECT_TRUE(ended);
        if (!ended) co_return;
        auto joined = co_await pending.join();
        EXPECT_TRUE(joined && !*joined &&
                    (*joined).error().kind() == WsError::Kind::RequestCancelled);
        if (joined && !*joined) {
            EXPECT_EQ((*joined).error().to_string().rfind("request cancelled (disconnect): ", 0),
                      0u);
        }
    };
    run(body());
}

// --- heartbeat scheduler ----------------------------------------------------------------

class FailingBuilder final : public heartbeat::HeartbeatPayloadBuilder {
  public:
    boost::asio::awaitable<tl::expected<Json, WsError>> build(HeartbeatTier) override {
        tl::expected<Json, WsError> r(tl::unexpected(WsError::json_encode("boom")));
        co_return r;
    }
};

// What a scheduler did, in its own order: each reading of its clock (the system's) and each
// tier it built, with the number of readings taken before it. The tiers of one wake are those
// built between its reading and the next, so the test can tell what was due at each wake
// however late a busy machine let the wake come.
struct SchedulerTrace {
    std::mutex mu;
    std::vector<rt::Clock::time_point> readings;
    std::vector<std::pair<HeartbeatTier, std::size_t>> built;
};

class TracedClock final : public rmm_agent_api::TimeSource {
  public:
    explicit TracedClock(SchedulerTrace& trace) : trace_(trace) {}
    TimePoint now() const override { return rmm_agent_api::system_time().now(); }
    MonoTime monotonic() const override {
        const MonoTime t = rmm_agent_api::system_time().monotonic();
        std::lock_guard lk(trace_.mu);
        trace_.readings.push_back(t);
        return t;
    }

  private:
    SchedulerTrace& trace_;
};

class TracedBuilder final : public heartbeat::HeartbeatPayloadBuilder {
  public:
    explicit TracedBuilder(SchedulerTrace& trace) : trace_(trace) {}
    boost::asio::awaitable<tl::expected<Json, WsError>> build(HeartbeatTier tier) override {
        {
            std::lock_guard lk(trace_.mu);
            trace_.built.emplace_back(tier, trace_.readings.size());
        }
        co_return co_await inner_.build(tier);
    }

  private:
    SchedulerTrace& trace_;
    heartbeat::StaticPayloadBuilder inner_{"1", {"c"}};
};

TEST(HeartbeatScheduler, LightAndFullAtOnceThenEachTierOnItsPeriod) {
    rmm_base::metrics::ScopedRecorder rec;
    SchedulerTrace trace;
    TracedClock clock(trace);
    const std::array<std::chrono::milliseconds, 3> period{100ms, 250ms, 600ms};
    std::vector<HeartbeatTier> sent;
    auto body = [&]() -> boost::asio::awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto [tx, rx] = writer::make_queue(1024);
        rt::CancellationToken token;
        // Takes what is sent until every tier has come round on its period (the extended tier
        // once, the full tier three times), then stops the scheduler.
        auto collect = [](writer::OutboundReceiver from, rt::CancellationToken stop,
                          std::vector<HeartbeatTier>* out) -> boost::asio::awaitable<void> {
            std::array<std::size_t, 3> seen{};
            for (;;) {
                auto m = co_await from.recv();
                if (!m) co_return;  // drained, and no sender is left
                out->push_back(m->tier);
                ++seen[static_cast<std::size_t>(m->tier)];
                if (seen[0] >= 4 && seen[1] >= 4 && seen[2] >= 1) stop.cancel();
            }
        };
        auto consumer = rt::spawn(ex, collect(rx, token, &sent));
        heartbeat::SchedulerPeriods periods{period[0], period[1], period[2], &clock};
        auto task = heartbeat::spawn_scheduler(ex, std::make_shared<TracedBuilder>(trace),
                                               std::move(tx), token, periods);
        const bool ended = co_await task.join_for(30s);
        EXPECT_TRUE(ended);
        // With the scheduler gone no sender is left: the consumer ends once it has taken
        // everything sent, and nothing comes after.
        const bool drained = co_await consumer.join_for(30s);
        EXPECT_TRUE(drained);
        if (!ended || !drained) rx.close();
    };
    run(body());

    std::lock_guard lk(trace.mu);
    // Sent as built, light and full first, before the clock was first read (at once).
    std::vector<HeartbeatTier> built;
    for (const auto& b : trace.built) built.push_back(b.first);
    EXPECT_EQ(sent, built);
    ASSERT_GE(trace.built.size(), 2u);
    EXPECT_EQ(trace.built[0], std::make_pair(HeartbeatTier::Light, std::size_t{0}));
    EXPECT_EQ(trace.built[1], std::make_pair(HeartbeatTier::Full, std::size_t{0}));
    ASSERT_GE(trace.readings.size(), 2u);
    // Each wake (a reading after the first) sends exactly the tiers whose next instant it has
    // reached, however late it came; a tier's next instant is one period on, or one period
    // from the wake when it fell behind (missed periods are sent once). The last wake may be
    // cut short by the cancellation.
    const auto start = trace.readings[0];
    std::array<rt::Clock::time_point, 3> next{start + period[0], start + period[1],
                                              start + period[2]};
    std::array<std::size_t, 3> count{};
    for (std::size_t r = 1; r < trace.readings.size(); ++r) {
        const auto now = trace.readings[r];
        std::array<bool, 3> in_wake{};
        for (std::size_t i = 2; i < trace.built.size(); ++i) {
            if (trace.built[i].second != r + 1) continue;
            const auto t = static_cast<std::size_t>(trace.built[i].first);
            EXPECT_FALSE(in_wake[t]) << "tier " << t << " twice in wake " << r;
            in_wake[t] = true;
        }
        bool any_due = false;
        for (std::size_t t = 0; t < 3; ++t) {
            const bool due = next[t] <= now;
            any_due = any_due || due;
            if (r + 1 < trace.readings.size() || in_wake[t]) {
                EXPECT_EQ(in_wake[t], due) << "tier " << t << " at wake " << r;
            }
            if (in_wake[t]) {
                ++count[t];
                next[t] += period[t];
                if (next[t] <= now) next[t] = now + period[t];
            }
        }
        EXPECT_TRUE(any_due) << "wake " << r << " before any tier was due";
    }
    EXPECT_GE(count[0], 3u);
    EXPECT_GE(count[1], 3u);
    EXPECT_GE(count[2], 1u);
    EXPECT_EQ(rec.counter_value("veltrane_heartbeats_sent_total", {{"tier", "heartbeat_light"}}),
              count[0] + 1);
    EXPECT_EQ(rec.counter_value("veltrane_heartbeats_sent_total", {{"tier", "heartbeat_full"}}),
              count[1] + 1);
    EXPECT_EQ(rec.counter_value("veltrane_heartbeats_sent_total", {{"tier", "heartbeat_extended"}}),
              count[2]);
}

TEST(HeartbeatScheduler, SendTierCountsDropsButNotFailures) {
    rmm_base::metrics::ScopedRecorder rec;
    rmm_base::log::ScopedCapture cap;
    auto body = []() -> boost::asio::awaitable<void> {
        auto [tx, rx] = writer::make_queue(1);
        auto builder =
            std::make_shared<heartbeat::StaticPayloadBuilder>("1", std::vector<std::string>{});
        co_await heartbeat::send_tier(builder, tx, HeartbeatTier::Light);
        co_await heartbeat::send_tier(builder, tx,
                                      HeartbeatTier::Light);  // queue full: dropped, still sent
        co_await heartbeat::send_tier(std::make_shared<FailingBuilder>(), tx, HeartbeatTier::Full);
        rx.close();
        co_await heartbeat::send_tier(builder, tx, HeartbeatTier::Extended);
    };
    run(body());
    EXPECT_EQ(rec.counter_value("veltrane_heartbeats_sent_total", {{"tier", "heartbeat_light"}}),
              2u);
    EXPECT_EQ(rec.counter_value("veltrane_ws_telemetry_dropped_total", {{"kind", "heartbeat"}}),
              1u);
    EXPECT_EQ(rec.counter_value("veltrane_heartbeats_sent_total", {{"tier", "heartbeat_full"}}),
              0u);
    EXPECT_EQ(rec.counter_value("veltrane_heartbeats_sent_total", {{"tier", "heartbeat_extended"}}),
              0u);
    auto build_err = cap.with_event("commandws.heartbeat.build_err");
    ASSERT_EQ(build_err.size(), 1u);
    EXPECT_EQ(build_err[0].field("tier"), "heartbeat_full");
    EXPECT_EQ(build_err[0].field("error"), "json encode: boom");
    auto send_err = cap.with_event("commandws.heartbeat.send_err");
    ASSERT_EQ(send_err.size(), 1u);
    EXPECT_EQ(send_err[0].field("error"), "channel closed");
}

// --- multiplexer ------------------------------------------------------------------------

struct Seen {
    std::mutex mu;
    std::vector<std::string> calls;
    void add(std::string s) {
        std::lock_guard lk(mu);
        calls.push_back(std::move(s));
    }
};

class ScriptedDispatcher final : public CommandDispatcher {
  public:
    enum class Mode { Ok, Fail, ThrowText, ThrowValue };
    ScriptedDispatcher(std::string name, Mode mode, std::shared_ptr<Seen> seen)
        : name_(std::move(name)), mode_(mode), seen_(std::move(seen)) {}
    boost::asio::awaitable<tl::expected<void, WsError>> dispatch(const ServerMessage& m,
                                                                 OutboundSender) override {
        seen_->add(name_ + ":" + std::string(m.type_text()));
        if (mode_ == Mode::Fail) {
            tl::expected<void, WsError> r(tl::unexpected(WsError::transport("nope")));
            co_return r;
        }
        if (mode_ == Mode::ThrowText) {
            // (The text is built first: GCC 12 destroys temporaries of a throw inside a
            // coroutine twice.)
            const std::string text = "bad state " + std::to_string(7);
            throw std::runtime_error(text);
        }
        if (mode_ == Mode::ThrowValue) throw 42;
        co_return tl::expected<void, WsError>{};
    }

  private:
    std::string name_;
    Mode mode_;
    std::shared_ptr<Seen> seen_;
};

TEST(Multiplexer, DeliversInOrderAndContainsFailuresAndCrashes) {
    rmm_base::log::ScopedCapture cap;
    using M = ScriptedDispatcher::Mode;
    auto seen = std::make_shared<Seen>();
    auto mux = MultiplexDispatcher()
                   .with(std::make_shared<ScriptedDispatcher>("a", M::Fail, seen))
                   .with(std::make_shared<ScriptedDispatcher>("b", M::ThrowText, seen))
                   .with(std::make_shared<ScriptedDispatcher>("c", M::ThrowValue, seen))
                   .with(std::make_shared<ScriptedDispatcher>("d", M::Ok, seen));
    auto body = [&]() -> boost::asio::awaitable<tl::expected<void, WsError>> {
        auto [tx, rx] = writer::make_queue(1);
        ServerMessage msg = ServerMessage::from_envelope(Envelope{"heartbeat_response", {}, {}});
        auto r = co_await mux.dispatch(msg, tx);
        co_return r;
    };
    auto r = run(body());
    EXPECT_TRUE(r);
    EXPECT_EQ(seen->calls,
              (std::vector<std::string>{"a:heartbeat_response", "b:heartbeat_response",
                                        "c:heartbeat_response", "d:heartbeat_response"}));
    auto err = cap.with_event("dispatch.mux.handler_err");
    ASSERT_EQ(err.size(), 1u);
    EXPECT_EQ(err[0].field("error"), "websocket transport: nope");
    auto panics = cap.with_event("dispatch.mux.handler_panic");
    ASSERT_EQ(panics.size(), 2u);
    EXPECT_EQ(panics[0].field("detail"), "bad state 7");
    EXPECT_EQ(panics[1].field("detail"), "handler panicked");
    EXPECT_EQ(panics[0].level, rmm_base::log::Level::Error);
}

TEST(Multiplexer, EmptySucceedsSilently) {
    rmm_base::log::ScopedCapture cap;
    MultiplexDispatcher mux;
    auto body = [&]() -> boost::asio::awaitable<tl::expected<void, WsError>> {
        auto [tx, rx] = writer::make_queue(1);
        ServerMessage msg = ServerMessage::from_envelope(Envelope{"cmd_update", {}, {}});
        auto r = co_await mux.dispatch(msg, tx);
        co_return r;
    };
    EXPECT_TRUE(run(body()));
    EXPECT_TRUE(cap.records().empty());
}

}  // namespace
