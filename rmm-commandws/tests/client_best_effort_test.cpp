// Best-effort requests over the client's inbox against the fake control-plane websocket.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <rmm_base/metrics.hpp>
#include <rmm_base/rt.hpp>
#include <rmm_testing/fake_relay_ws.hpp>

#include <rmm_commandws/best_effort.hpp>
#include <rmm_commandws/client.hpp>
#include <rmm_commandws/heartbeat.hpp>
#include <rmm_commandws/metrics.hpp>
#include <rmm_commandws/token_providers.hpp>
#include <rmm_commandws/writer.hpp>

namespace {

using namespace rmm_commandws;
namespace rt = rmm_base::rt;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class BestEffortTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto r = rt::Runtime::create({2, 4});
        ASSERT_TRUE(r);
        runtime_ = std::move(*r);
    }
    void TearDown() override {
        if (handle_) runtime_->block_on(handle_->shutdown());
        handle_.reset();  // its task holds the runtime's executor: it goes first
        relay_.stop();
        runtime_.reset();
    }
    void start_ws() {
        relay_.set_answer_requests(true);
        ClientConfig c;
        c.url = relay_.url();
        c.compression = false;
        WsClient client(std::move(c), std::make_shared<StaticJwtProvider>("tok"),
                        std::make_shared<heartbeat::StaticPayloadBuilder>(
                            "1.0.75", std::vector<std::string>{"script"}),
                        nullptr);
        inbox_ = client.inbox();
        handle_.emplace(WsClient::spawn(std::move(client), runtime_->executor()));
        ASSERT_TRUE(relay_.wait_until([&] { return inbox_->current_tx().has_value(); }, 10s));
    }
    // Milliseconds until the request returned.
    long request_ms(std::shared_ptr<InnerInbox> inbox, std::chrono::milliseconds bound,
                    std::string action = "script_progress_emit",
                    Json data = {{"execution_id", "e-1"}, {"pct", 100}, {"stage", "running"}}) {
        const auto t0 = Clock::now();
        runtime_->block_on(
            request_best_effort(std::move(inbox), std::move(action), std::move(data), bound));
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    }
    // The payloads of every "request" frame, in order.
    std::vector<Json> requests() {
        std::vector<Json> out;
        for (const auto& f : relay_.text_frames()) {
            auto j = Json::parse(f, nullptr, false);
            if (j.is_discarded() || j.value("type", "") != "request") continue;
            EXPECT_TRUE(j.contains("correlationId"));
            out.push_back(j["payload"]);
        }
        return out;
    }

    rmm_testing::FakeRelayWs relay_;
    std::unique_ptr<rt::Runtime> runtime_;
    std::shared_ptr<InnerInbox> inbox_;
    std::optional<ClientHandle> handle_;
};

TEST_F(BestEffortTest, NoSocketFullQueueOrSilenceNeverHoldTheCaller) {
    rmm_base::metrics::ScopedRecorder rec;
    // No inbox, or no connection yet: nothing is sent.
    request_ms(nullptr, 250ms);
    auto idle = std::make_shared<InnerInbox>();
    request_ms(idle, 250ms);
    EXPECT_EQ(idle->correlation().len(), 0u);
    // A full queue (one slot, taken, never drained): dropped at once.
    auto [tx, rx] = writer::make_queue(1);
    ASSERT_TRUE(tx.send_best_effort(AgentMessage::telemetry(Json::object())));
    idle->set_tx(tx);
    // (A bound far beyond the drop: only the drop can end the wait early.)
    EXPECT_LT(request_ms(idle, 60s), 30'000);
    EXPECT_EQ(idle->correlation().len(), 0u);
    EXPECT_EQ(rec.gauge_value(metrics::kPendingRequests), 0.0);
    // Connected, but nobody answers: abandoned after the bound, the entry removed.
    start_ws();
    relay_.set_answer_requests(false);
    const auto waited = request_ms(inbox_, 150ms);
    EXPECT_GE(waited, 140);
    EXPECT_EQ(inbox_->correlation().len(), 0u);
    EXPECT_EQ(rec.gauge_value(metrics::kPendingRequests), 0.0);
    ASSERT_TRUE(relay_.wait_until([&] { return requests().size() == 1; }, 30s));
    // The data's members sit beside the action in the frame's payload.
    EXPECT_EQ(requests()[0], (Json{{"action", "script_progress_emit"},
                                   {"execution_id", "e-1"},
                                   {"pct", 100},
                                   {"stage", "running"}}));
}

TEST_F(BestEffortTest, AnAnswerEndsTheWaitAndClearsTheEntry) {
    rmm_base::metrics::ScopedRecorder rec;
    start_ws();
    // A bound far beyond the answer's time: only the answer can end the wait early.
    EXPECT_LT(request_ms(inbox_, 60s, "script_progress_emit",
                         {{"execution_id", "e-2"}, {"pct", 5}, {"stage", "starting"}}),
              30'000);
    EXPECT_EQ(inbox_->correlation().len(), 0u);
    EXPECT_EQ(rec.gauge_value(metrics::kPendingRequests), 0.0);
    ASSERT_TRUE(relay_.wait_until([&] { return requests().size() == 1; }, 30s));
    EXPECT_EQ(requests()[0]["stage"], "starting");
}

}  // namespace
