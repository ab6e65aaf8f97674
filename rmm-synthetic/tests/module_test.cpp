// Synthetic checks as a module: without an agent id no service is made (and the daemon's
// record says so); with one, the token provider is asked when the service's turn comes, not
// before; no results are recorded before any run.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include <rmm_base/log.hpp>
#include <rmm_base/rt.hpp>

#include "rmm_synthetic/module.hpp"

namespace {

namespace rt = rmm_base::rt;

class NoTokens final : public rmm_synthetic::api::TokenProvider {
  public:
    boost::asio::awaitable<tl::expected<std::string, rmm_synthetic::api::RmmError>> get_token()
        override {
        co_return tl::unexpected(rmm_synthetic::api::RmmError::script_error("no token"));
    }
};

TEST(SyntheticModule, MadeInItsTurnOnlyWithAnAgentId) {
    auto runtime = rt::Runtime::create({});
    ASSERT_TRUE(runtime);
    rmm_agent_api::AgentContext ctx;
    ctx.executor = (*runtime)->executor();
    struct Case {
        std::optional<std::string> agent_id;
        bool made;
        const char* event;
    };
    for (const auto& c : {Case{std::nullopt, false, "synthetic.disabled.no_agent_id"},
                          Case{"a1", true, "daemon.synthetic_spawned"}}) {
        auto asked = std::make_shared<std::atomic<int>>(0);
        auto read = std::make_shared<std::atomic<int>>(0);
        auto synthetic = rmm_synthetic::make_module(
            ctx, {.api_url = "http://127.0.0.1:9",
                  .agent_id =
                      [id = c.agent_id, read]() {
                          ++*read;
                          return id;
                      },
                  .tokens = [asked]() -> std::shared_ptr<rmm_synthetic::api::TokenProvider> {
                      ++*asked;
                      return std::make_shared<NoTokens>();
                  },
                  .stop = {}});
        ASSERT_EQ(synthetic.module.services.size(), 1u);
        const auto& entry = synthetic.module.services[0];
        EXPECT_EQ(entry.name, "synthetic-checks");
        EXPECT_EQ(entry.stop.when, rmm_agent_api::StopPlan::When::Never);
        EXPECT_TRUE(synthetic.results().empty());
        EXPECT_EQ(asked->load(), 0);
        EXPECT_EQ(read->load(), 0);  // the identity is read when the service's turn comes

        rmm_base::log::ScopedCapture logs;
        auto service = entry.make();
        EXPECT_EQ(service != nullptr, c.made) << c.event;
        EXPECT_EQ(asked->load(), c.made ? 1 : 0) << c.event;
        EXPECT_EQ(read->load(), 1) << c.event;
        const auto records = logs.with_event(c.event);
        ASSERT_EQ(records.size(), 1u) << c.event;
        EXPECT_EQ(records[0].target, "veltrane_agent_server::cli::daemon");
    }
}

}  // namespace
