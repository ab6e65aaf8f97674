// The cache as a module on a real queue file: the queue reaches the services after it through
// the module's slot, a queue that cannot be opened is reported to the agent, and the flusher
// asks for the command websocket's request path only when its own turn comes.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <rmm_agent_api/context.hpp>
#include <rmm_base/rt.hpp>

#include "rmm_telemetry_cache/module.hpp"

namespace {

namespace fs = std::filesystem;
namespace rt = rmm_base::rt;
using namespace std::chrono_literals;
using rmm_telemetry_cache::CommandWsFlushClient;

class CacheModule : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "cache-module-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        auto r = rt::Runtime::create(rt::RuntimeOptions{2, 2});
        ASSERT_TRUE(r.has_value());
        runtime_ = std::move(*r);
        ctx_.executor = runtime_->executor();
    }
    void TearDown() override {
        runtime_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    fs::path dir_;
    std::unique_ptr<rt::Runtime> runtime_;
    rmm_agent_api::AgentContext ctx_;
};

TEST_F(CacheModule, QueueReachesTheFlusherWhichAsksForItsRequestInItsTurn) {
    struct Sent {
        std::mutex mu;
        std::vector<std::pair<std::string, nlohmann::json>> requests;
    };
    auto sent = std::make_shared<Sent>();
    auto asked = std::make_shared<std::atomic<int>>(0);
    rmm_telemetry_cache::TelemetryCacheModuleConfig config;
    config.queue.cache_path = dir_ / "cache" / "telemetry.db";
    config.flusher.flusher.flush_interval = 50ms;
    config.request = [sent, asked]() -> CommandWsFlushClient::RequestFn {
        ++*asked;
        return [sent](std::string action, nlohmann::json data, std::chrono::milliseconds)
                   -> boost::asio::awaitable<tl::expected<nlohmann::json, std::string>> {
            {
                std::lock_guard lock(sent->mu);
                sent->requests.emplace_back(std::move(action), std::move(data));
            }
            co_return tl::unexpected(std::string("not connected"));
        };
    };
    auto cache = rmm_telemetry_cache::make_module(ctx_, std::move(config));
    ASSERT_EQ(cache.module.services.size(), 2u);
    auto& queue_entry = cache.module.services[0];
    auto& flusher_entry = cache.module.services[1];
    EXPECT_EQ(queue_entry.name, "telemetry-queue");
    EXPECT_EQ(flusher_entry.name, "queue-flusher");
    EXPECT_EQ(flusher_entry.grace, 8s);  // the flusher's 5 s, then the retention's 3 s

    // Nothing is open before the queue's turn.
    EXPECT_FALSE(cache.queue->has_value());
    auto queue_service = queue_entry.make();
    ASSERT_TRUE(runtime_->block_on(queue_service->start()));
    ASSERT_TRUE(cache.queue->has_value());
    rmm_telemetry_cache::Queue queue = **cache.queue;  // a handle on the same file
    auto row = queue.enqueue("alerts", std::string_view(R"({"a":1})"));
    ASSERT_TRUE(row.has_value());

    EXPECT_EQ(asked->load(), 0);
    auto flusher = flusher_entry.make();
    EXPECT_EQ(asked->load(), 1);
    ASSERT_TRUE(runtime_->block_on(flusher->start()));
    for (int i = 0; i < 200; ++i) {
        {
            std::lock_guard lock(sent->mu);
            if (!sent->requests.empty()) break;
        }
        std::this_thread::sleep_for(20ms);
    }
    runtime_->block_on(flusher->stop(flusher_entry.grace));
    std::lock_guard lock(sent->mu);
    ASSERT_FALSE(sent->requests.empty());
    EXPECT_EQ(sent->requests[0].first, "telemetry.batch");
    EXPECT_NE(sent->requests[0].second.dump().find("alerts"), std::string::npos)
        << sent->requests[0].second.dump();
}

TEST_F(CacheModule, AQueueThatCannotOpenIsReportedAndLeavesTheSlotEmpty) {
    const fs::path file = dir_ / "not-a-directory";
    std::ofstream(file) << "x";
    std::vector<rmm_telemetry_cache::QueueStartError> reported;
    auto cache = rmm_telemetry_cache::make_module(
        ctx_,
        {.queue = {.cache_path = file / "telemetry.db"},
         .on_queue_failed =
             [&reported](const rmm_telemetry_cache::QueueStartError& e) { reported.push_back(e); },
         .flusher = {},
         .request = {}});
    auto service = cache.module.services[0].make();
    auto started = runtime_->block_on(service->start());
    ASSERT_FALSE(started);
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(started.error(), reported[0].to_string());
    EXPECT_NE(reported[0].context.find(file.string()), std::string::npos) << reported[0].context;
    EXPECT_FALSE(cache.queue->has_value());
}

}  // namespace
