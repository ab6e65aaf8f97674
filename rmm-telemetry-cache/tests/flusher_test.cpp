// The flusher and retention against a fake flush client and a real queue file.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <rmm_base/log.hpp>
#include <rmm_base/metrics.hpp>
#include <rmm_base/rt.hpp>

#include "rmm_telemetry_cache/flusher.hpp"
#include "rmm_telemetry_cache/retention.hpp"

namespace fs = std::filesystem;
namespace rt = rmm_base::rt;
using namespace rmm_telemetry_cache;
using metrics::FlushOutcome;
using nlohmann::json;
using Reply = tl::expected<json, FlushClientError>;

namespace {

// Answers each batch with the next scripted reply (or {"ok":true} when none is left) and
// records the bodies it was given.
class FakeClient : public FlushClient {
  public:
    void script(std::vector<Reply> replies) {
        std::lock_guard lk(mu_);
        for (auto& r : replies) replies_.push_back(std::move(r));
    }
    boost::asio::awaitable<Reply> send_batch(json body) override {
        Reply reply = json{{"ok", true}};
        {
            std::lock_guard lk(mu_);
            bodies_.push_back(std::move(body));
            if (!replies_.empty()) {
                reply = std::move(replies_.front());
                replies_.pop_front();
            }
        }
        co_return reply;
    }
    std::vector<json> bodies() const {
        std::lock_guard lk(mu_);
        return bodies_;
    }

  private:
    mutable std::mutex mu_;
    std::deque<Reply> replies_;
    std::vector<json> bodies_;
};

class FlusherTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/flusher-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        auto q = Queue::open(dir_ / "q.db");
        ASSERT_TRUE(q.has_value());
        queue_.emplace(std::move(*q));
        auto r = rt::Runtime::create(rt::RuntimeOptions{2, 2});
        ASSERT_TRUE(r.has_value());
        runtime_ = std::move(*r);
    }
    void TearDown() override {
        runtime_.reset();
        queue_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::vector<std::uint64_t> add_rows(int n) {
        std::vector<std::uint64_t> ids;
        for (int i = 0; i < n; ++i) {
            ids.push_back(static_cast<std::uint64_t>(
                queue_->enqueue("alerts", std::string_view("p" + std::to_string(i))).value()));
        }
        return ids;
    }
    std::pair<FlushOutcome, std::uint64_t> pass(Flusher& f) {
        return runtime_->block_on(
            [](Flusher& fl) -> boost::asio::awaitable<std::pair<FlushOutcome, std::uint64_t>> {
                co_return co_await fl.tick_once();
            }(f));
    }
    // id -> retry count of the waiting rows.
    std::map<std::uint64_t, std::uint32_t> waiting() {
        std::map<std::uint64_t, std::uint32_t> out;
        const auto items = queue_->drain_batch(1000).value();
        for (const auto& it : items) out[static_cast<std::uint64_t>(it.id)] = it.retry_count;
        return out;
    }

    fs::path dir_;
    std::optional<Queue> queue_;
    std::unique_ptr<rt::Runtime> runtime_;
    std::shared_ptr<FakeClient> client_ = std::make_shared<FakeClient>();
};

TEST(BatchPayload, SortedKeysAndUnpaddedBase64) {
    std::vector<QueueItem> items{{7, "alerts", {'h', 'i'}, 3, 1700000000123},
                                 {9, "k", {0x00, 0x01, 0xff}, 0, 5}};
    EXPECT_EQ(
        flusher::build_batch_payload(items).dump(),
        R"({"batch":[{"enqueued_at_ms":1700000000123,"id":7,"kind":"alerts","payload_b64":"aGk","retry_count":3},)"
        R"({"enqueued_at_ms":5,"id":9,"kind":"k","payload_b64":"AAH/","retry_count":0}]})");
    EXPECT_EQ(flusher::build_batch_payload({}).dump(), R"({"batch":[]})");
}

TEST(CommandWsFlushClientTest, SendsTelemetryBatchAndClassifiesErrorsByText) {
    struct Case {
        std::string error;
        FlushClientError expected;
    };
    const std::vector<Case> cases = {
        {"channel closed", FlushClientError::channel_closed()},
        {"send failed: ChannelClosed", FlushClientError::channel_closed()},
        {"correlation timeout: 1234", FlushClientError::timeout()},
        {"CorrelationTimeout", FlushClientError::timeout()},
        {"request cancelled (disconnect): 1234",
         FlushClientError::other("request cancelled (disconnect): 1234")},
    };
    auto r = rt::Runtime::create(rt::RuntimeOptions{2, 2});
    ASSERT_TRUE(r.has_value());
    for (const auto& c : cases) {
        std::string seen_action;
        std::chrono::milliseconds seen_limit{};
        CommandWsFlushClient client(
            [&](std::string action, json, std::chrono::milliseconds limit)
                -> boost::asio::awaitable<tl::expected<json, std::string>> {
                seen_action = action;
                seen_limit = limit;
                co_return tl::make_unexpected(c.error);
            },
            std::chrono::seconds(15));
        auto out = (*r)->block_on(client.send_batch(json::object()));
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error(), c.expected) << c.error;
        EXPECT_EQ(seen_action, "telemetry.batch");
        EXPECT_EQ(seen_limit, std::chrono::seconds(15));
    }
}

// Every case runs on a queue of its own holding rows 1..8; a pass sends rows 1 and 2 (the
// batch size is 2), rows 3..8 wait outside the batch.
TEST_F(FlusherTest, RepliesSettleRowsAsTheyShould) {
    using Waiting = std::map<std::uint64_t, std::uint32_t>;  // id -> retry count
    const Waiting untouched = {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}, {7, 0}, {8, 0}};
    auto with = [&](std::initializer_list<std::pair<const std::uint64_t, std::uint32_t>> changes,
                    std::initializer_list<std::uint64_t> gone = {}) {
        Waiting w = untouched;
        for (const auto& [id, n] : changes) w[id] = n;
        for (auto id : gone) w.erase(id);
        return w;
    };
    struct Case {
        const char* name;
        Reply reply;
        FlushOutcome outcome;
        std::uint64_t batch;
        Waiting waiting;
        int passes = 1;
        std::uint64_t dead_letters = 0;
    };
    const json huge = json::parse("18446744073709551616");  // beyond 64 bits: a float
    const std::vector<Case> cases = {
        {"ok acknowledges the batch", json{{"ok", true}}, FlushOutcome::Ok, 2, with({}, {1, 2})},
        {"ok with an empty list acknowledges nothing and counts nothing",
         json{{"ok", true}, {"acked_ids", json::array()}}, FlushOutcome::Ok, 0, untouched},
        {"ok with a list that is not an array acknowledges the batch",
         json{{"ok", true}, {"acked_ids", "1"}}, FlushOutcome::Ok, 2, with({}, {1, 2})},
        {"only the integer 7 is a usable id",
         json{{"ok", true},
              {"acked_ids", json::array({-7, 7.0, "7", 7, huge, 1e2, nullptr, true,
                                         json::array({1}), json::object()})}},
         FlushOutcome::Ok, 1, with({}, {7})},
        {"a waiting row outside the batch is acknowledged", json{{"ok", true}, {"acked_ids", {5}}},
         FlushOutcome::Ok, 1, with({}, {5})},
        {"an id of no row acknowledges nothing", json{{"ok", true}, {"acked_ids", {99}}},
         FlushOutcome::Ok, 1, untouched},
        {"ok false counts a rejection against the batch", json{{"ok", false}},
         FlushOutcome::Rejected, 2, with({{1, 1}, {2, 1}})},
        {"ok false acknowledging one row and rejecting none",
         json{{"ok", false}, {"acked_ids", {1}}, {"reject_ids", json::array()}},
         FlushOutcome::Rejected, 0, with({}, {1})},
        {"ok false rejecting a waiting row outside the batch",
         json{{"ok", false}, {"reject_ids", {6, -6, "2"}}}, FlushOutcome::Rejected, 1,
         with({{6, 1}})},
        {"an id both acknowledged and rejected ends acknowledged",
         json{{"ok", false}, {"acked_ids", {1}}, {"reject_ids", {1, 2}}}, FlushOutcome::Rejected, 2,
         with({{2, 1}}, {1})},
        {"ok false and an empty reply otherwise settles nothing",
         json{{"ok", false}, {"acked_ids", json::array()}, {"reject_ids", json::array()}},
         FlushOutcome::Rejected, 0, untouched},
        {"ok as the text true is malformed", json{{"ok", "true"}}, FlushOutcome::Error, 2,
         untouched},
        {"ok missing is malformed", json{{"acked_ids", {1, 2}}}, FlushOutcome::Error, 2, untouched},
        {"a reply that is not an object is malformed", json::array({1}), FlushOutcome::Error, 2,
         untouched},
        {"ten malformed replies change nothing", json{{"ok", 1}}, FlushOutcome::Error, 2, untouched,
         10},
        {"ten rejections make one dead letter",
         json{{"ok", false}, {"acked_ids", {2}}, {"reject_ids", {1}}}, FlushOutcome::Rejected, 1,
         with({}, {1, 2}), 10, 1},
        {"channel closed", tl::make_unexpected(FlushClientError::channel_closed()),
         FlushOutcome::Disconnected, 2, untouched},
        {"timeout", tl::make_unexpected(FlushClientError::timeout()), FlushOutcome::Disconnected, 2,
         untouched},
        {"other transport failure", tl::make_unexpected(FlushClientError::other("boom")),
         FlushOutcome::Error, 2, untouched},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        auto q = Queue::open(dir_ / ("case" + std::to_string(i) + ".db"));
        ASSERT_TRUE(q.has_value());
        for (int r = 1; r <= 8; ++r) {
            ASSERT_EQ(q->enqueue("alerts", std::string_view("p" + std::to_string(r))).value(), r);
        }
        rmm_base::metrics::ScopedRecorder rec;
        auto client = std::make_shared<FakeClient>();
        Flusher f(*q, client, FlusherConfig{2, std::chrono::seconds(30), std::chrono::seconds(15)});
        for (int p = 0; p < c.passes; ++p) {
            client->script({c.reply});
            auto [outcome, batch] = pass(f);
            // The last of ten passes may find its batch changed by the nine before.
            if (p == 0) {
                EXPECT_EQ(outcome, c.outcome);
                EXPECT_EQ(batch, c.batch);
            }
        }
        EXPECT_EQ(client->bodies()[0]["batch"].size(), 2u);
        EXPECT_EQ(client->bodies()[0]["batch"][0]["id"], 1);
        Waiting now;
        const auto left = q->drain_batch(1000).value();
        for (const auto& it : left) now[static_cast<std::uint64_t>(it.id)] = it.retry_count;
        EXPECT_EQ(now, c.waiting);
        EXPECT_EQ(rec.counter_value("veltrane_telemetry_cache_flushes_total",
                                    {{"outcome", std::string(metrics::label(c.outcome))}}),
                  static_cast<std::uint64_t>(c.passes));
        EXPECT_EQ(rec.counter_value("veltrane_telemetry_cache_dead_letters_total"), c.dead_letters);
    }
}

TEST_F(FlusherTest, LogRecordsOfThePass) {
    rmm_base::log::ScopedCapture cap;
    Flusher f(*queue_, client_, FlusherConfig{});
    add_rows(3);
    client_->script({tl::make_unexpected(FlushClientError::channel_closed()),
                     tl::make_unexpected(FlushClientError::other("socket reset")), json{{"ok", 1}},
                     json{{"ok", true}}});
    pass(f);
    auto skip = cap.with_event("cache.flush.skip");
    ASSERT_EQ(skip.size(), 1u);
    EXPECT_EQ(skip[0].field("reason"), "channel_closed");
    EXPECT_EQ(skip[0].field("batch"), "3");
    pass(f);
    auto transport = cap.with_event("cache.flush.transport_err");
    ASSERT_EQ(transport.size(), 1u);
    EXPECT_EQ(transport[0].field("error"), "socket reset");
    pass(f);
    auto malformed = cap.with_event("cache.flush.malformed_response");
    ASSERT_EQ(malformed.size(), 1u);
    EXPECT_EQ(malformed[0].field("response"), R"({"ok":1})");
    pass(f);
    std::vector<rmm_base::log::CapturedRecord> flush_info;
    for (const auto& r : cap.with_event("cache.flush")) {
        if (r.level == rmm_base::log::Level::Info) flush_info.push_back(r);
    }
    ASSERT_EQ(flush_info.size(), 1u);
    EXPECT_EQ(flush_info[0].field("outcome"), "ok");
    EXPECT_EQ(flush_info[0].field("batch_size"), "3");
    EXPECT_EQ(flush_info[0].field("depth_after"), "0");
}

TEST_F(FlusherTest, TenthRejectionDeadLettersTheRowAndItIsNeverSentAgain) {
    rmm_base::metrics::ScopedRecorder rec;
    auto ids = add_rows(1);
    Flusher f(*queue_, client_, FlusherConfig{});
    for (int i = 0; i < 10; ++i) {
        client_->script({json{{"ok", false}}});
        EXPECT_EQ(pass(f).first, FlushOutcome::Rejected);
    }
    EXPECT_EQ(rec.counter_value("veltrane_telemetry_cache_retry_increments_total"), 10u);
    EXPECT_EQ(rec.counter_value("veltrane_telemetry_cache_dead_letters_total"), 1u);
    EXPECT_EQ(pass(f).first, FlushOutcome::Empty);
    EXPECT_EQ(client_->bodies().size(), 10u);
    EXPECT_EQ(client_->bodies().back()["batch"][0]["retry_count"], 9);
    EXPECT_EQ(client_->bodies().back()["batch"][0]["id"], ids[0]);
}

TEST_F(FlusherTest, EmptyQueueAndZeroBatchSizeSendNothing) {
    Flusher f(*queue_, client_, FlusherConfig{});
    EXPECT_EQ(pass(f), std::make_pair(FlushOutcome::Empty, std::uint64_t{0}));
    add_rows(2);
    Flusher zero(*queue_, client_,
                 FlusherConfig{0, std::chrono::seconds(30), std::chrono::seconds(15)});
    EXPECT_EQ(pass(zero), std::make_pair(FlushOutcome::Empty, std::uint64_t{0}));
    EXPECT_TRUE(client_->bodies().empty());
}

TEST_F(FlusherTest, DrainFailureIsLoggedAndTheNextPassTriesAgain) {
    rmm_base::log::ScopedCapture cap;
    auto broken = Queue::open(dir_ / "broken.db").value();
    std::string sql =
        "sqlite3 '" + (dir_ / "broken.db").string() + "' 'DROP TABLE telemetry_queue'";
    ASSERT_EQ(std::system(sql.c_str()), 0);
    Flusher f(broken, client_, FlusherConfig{});
    EXPECT_EQ(pass(f), std::make_pair(FlushOutcome::Error, std::uint64_t{0}));
    auto rec = cap.with_event("cache.flush.drain_err");
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(rec[0].field("error"), "cache error: sqlite: no such table: telemetry_queue");
}

TEST_F(FlusherTest, FirstPassRunsAtOnceAndShutdownStopsTheLoop) {
    add_rows(1);
    auto handle = Flusher(*queue_, client_,
                          FlusherConfig{100, std::chrono::hours(1), std::chrono::seconds(15)})
                      .spawn(runtime_->executor());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (client_->bodies().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(client_->bodies().size(), 1u);  // long before the hour is up
    runtime_->block_on(handle.shutdown(std::chrono::seconds(5)));
    EXPECT_TRUE(handle.is_finished());
    EXPECT_EQ(client_->bodies().size(), 1u);
}

TEST_F(FlusherTest, RetentionCleansAtStartAndKeepsWaitingRows) {
    rmm_base::log::ScopedCapture cap;
    auto ids = add_rows(4);
    ASSERT_TRUE(queue_->ack(std::vector<std::uint64_t>{ids[0]}).has_value());
    std::string sql =
        "sqlite3 '" + (dir_ / "q.db").string() +
        "' 'UPDATE telemetry_queue SET flushed_at = 1000 WHERE id = " + std::to_string(ids[0]) +
        "; UPDATE telemetry_queue SET flushed_at = 9223372036854775807 WHERE id IN (" +
        std::to_string(ids[1]) + "," + std::to_string(ids[2]) + ")'";
    ASSERT_EQ(std::system(sql.c_str()), 0);
    auto handle = spawn_retention_task(runtime_->executor(), *queue_,
                                       RetentionConfig{7, 1, std::chrono::hours(1)});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!cap.has_event("cache.retention.pruned") &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    runtime_->block_on(handle.shutdown(std::chrono::seconds(3)));
    auto pruned = cap.with_event("cache.retention.pruned");
    ASSERT_EQ(pruned.size(), 1u);
    EXPECT_EQ(pruned[0].field("deleted"), "1");
    EXPECT_EQ(pruned[0].field("dead_letters_deleted"), "1");
    EXPECT_EQ(pruned[0].field("days"), "7");
    EXPECT_EQ(waiting().size(), 1u);
    EXPECT_TRUE(handle.is_finished());
}

}  // namespace

TEST_F(FlusherTest, AZeroIntervalIsRaisedToOneSecondAndTheLoopKeepsItsPace) {
    // A zero interval would make the timer fire without pause; it runs once a second instead.
    rmm_base::log::ScopedCapture cap;
    add_rows(1);
    auto handle = Flusher(*queue_, client_,
                          FlusherConfig{100, std::chrono::seconds(0), std::chrono::seconds(15)})
                      .spawn(runtime_->executor());
    ASSERT_EQ(cap.with_event("cache.flush.interval_raised").size(), 1u);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (client_->bodies().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    runtime_->block_on(handle.shutdown(std::chrono::seconds(5)));
    EXPECT_TRUE(handle.is_finished());
    EXPECT_EQ(client_->bodies().size(), 1u);  // the first pass only, within the second
}

TEST_F(FlusherTest, RetentionRaisesAZeroIntervalToOneSecond) {
    // A zero interval would make the timer fire without pause, a pass after a pass; the loop
    // runs once a second instead.
    rmm_base::log::ScopedCapture cap;
    const auto age_acked = [&](std::int64_t id) {
        ASSERT_TRUE(
            queue_->ack(std::vector<std::uint64_t>{static_cast<std::uint64_t>(id)}).has_value());
        const std::string sql =
            "sqlite3 '" + (dir_ / "q.db").string() +
            "' 'UPDATE telemetry_queue SET flushed_at = 1000 WHERE id = " + std::to_string(id) +
            "'";
        ASSERT_EQ(std::system(sql.c_str()), 0);
    };
    // A pass prunes an aged row; the next pass after it is a second after the first one.
    const auto pruned = [&](std::size_t n) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (cap.with_event("cache.retention.pruned").size() < n &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return cap.with_event("cache.retention.pruned").size() >= n;
    };
    age_acked(add_rows(1)[0]);
    const auto spawned_at = std::chrono::steady_clock::now();  // the first pass, no earlier
    auto handle = spawn_retention_task(runtime_->executor(), *queue_,
                                       RetentionConfig{7, 5000, std::chrono::milliseconds(0)});
    ASSERT_TRUE(pruned(1));
    age_acked(add_rows(1)[0]);
    ASSERT_TRUE(pruned(2));
    // Seen no earlier than it came, which is a second after the first pass at the least: a
    // pass after a pass would have pruned the row as soon as it was aged.
    EXPECT_GE(std::chrono::steady_clock::now() - spawned_at, std::chrono::seconds(1));
    runtime_->block_on(handle.shutdown(std::chrono::seconds(3)));
    EXPECT_EQ(cap.with_event("cache.retention.pruned").size(), 2u);
    EXPECT_TRUE(handle.is_finished());
}
