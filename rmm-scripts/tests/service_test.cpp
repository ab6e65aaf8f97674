// The script executor as the daemon starts it: the API client's token provider over the token
// source the daemon hands in, and the module's poll loop and nudge with a base URL that does
// not parse.
#include <rmm_scripts/module.hpp>
#include <rmm_scripts/service.hpp>

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <rmm_agent_api/publisher.hpp>
#include <rmm_agent_api/subjects.hpp>
#include <rmm_base/log.hpp>
#include <rmm_base/rt.hpp>
#include <rmm_base/sandbox/policy.hpp>

namespace {

namespace rt = rmm_base::rt;
namespace svc = rmm_scripts::service;
using rmm_common::error::RmmError;
using TokenResult = tl::expected<std::string, RmmError>;
using namespace std::chrono_literals;

TEST(TokenProviderOver, PassesTheSourcesAnswerOrFailsWithoutOne) {
    auto runtime = rt::Runtime::create();
    ASSERT_TRUE(runtime);
    auto source_of = [](TokenResult answer) -> svc::TokenSource {
        return [answer]() -> boost::asio::awaitable<TokenResult> { co_return answer; };
    };
    struct Case {
        svc::TokenSource source;
        std::optional<std::string> token;
        std::string error;
    };
    const std::vector<Case> cases = {
        {nullptr, std::nullopt, "script error: jwt: no token provider"},
        {source_of(std::string("tok")), "tok", ""},
        {source_of(tl::unexpected(RmmError::script_error("jwt: refused"))), std::nullopt,
         "script error: jwt: refused"},
    };
    for (const auto& c : cases) {
        auto provider = svc::token_provider_over(c.source);
        ASSERT_TRUE(provider);
        auto got = (*runtime)->block_on(provider->get_token());
        if (c.token) {
            ASSERT_TRUE(got) << got.error().to_string();
            EXPECT_EQ(*got, *c.token);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().to_string(), c.error);
        }
    }
}

class NullPublisher final : public rmm_agent_api::EventPublisher {
  public:
    boost::asio::awaitable<tl::expected<void, rmm_agent_api::PublishError>> publish(
        std::string, rmm_agent_api::Bytes) override {
        co_return tl::expected<void, rmm_agent_api::PublishError>{};
    }
    std::int64_t max_payload() const override { return 1 << 20; }
};

// Waits up to 10 s for `n` records of `event`.
bool wait_for_events(const rmm_base::log::ScopedCapture& capture, std::string_view event,
                     std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (capture.with_event(event).size() < n) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

TEST(ScriptsModule, AnApiUrlThatDoesNotParseLeavesTheExecutorRunningAndNudgeable) {
    // The base URL is only used by the requests: each poll fails with the request's error and
    // the poll-scripts command still reaches the loop.
    auto runtime = rt::Runtime::create({2, 4});
    ASSERT_TRUE(runtime);
    const auto dir =
        std::filesystem::temp_directory_path() / ("scripts-module-" + std::to_string(::getpid()));
    auto policy =
        rmm_base::sandbox::policy::parse_policy(rmm_base::sandbox::policy::builtin_policy_yaml());
    ASSERT_TRUE(policy);
    rmm_agent_api::AgentContext ctx;
    ctx.executor = (*runtime)->executor();
    auto module = rmm_scripts::make_module(
        ctx, {.service_config = [&] {
            svc::ScriptServiceConfig c;
            c.policy = std::make_shared<rmm_base::sandbox::types::Policy>(*policy);
            c.api_url = "https://[cp.example/api/v2";
            c.token_provider = svc::token_provider_over(
                []() -> boost::asio::awaitable<TokenResult> { co_return std::string("tok"); });
            c.agent_id = "a1";
            c.transcripts_dir = dir.string();
            c.poll_period = 1h;
            return c;
        }});
    ASSERT_EQ(module.services.size(), 1u);
    rmm_base::log::ScopedCapture capture;
    auto service = module.services[0].make();
    auto started = (*runtime)->block_on(service->start());
    ASSERT_TRUE(started) << started.error();
    EXPECT_FALSE(capture.has_event("script.api.init.err"));
    EXPECT_TRUE(capture.has_event("daemon.script_executor_spawned"));
    ASSERT_TRUE(wait_for_events(capture, "script.poll.err", 1));
    const std::string err = capture.with_event("script.poll.err")[0].field("error").value_or("");
    EXPECT_EQ(err.rfind("script error: api: fetch_pending: ", 0), 0u) << err;

    // The command nudges the loop: one more poll, failing the same way.
    rmm_protocol::CommandEnvelope env;
    env.correlation_id = "c-poll";
    env.command = rmm_protocol::PollScriptsCommand{};
    NullPublisher publisher;
    const rmm_agent_api::Subjects subjects{"t1", "a1"};
    const auto* handler =
        module.handlers.find(rmm_agent_api::command_tag<rmm_protocol::PollScriptsCommand>());
    ASSERT_NE(handler, nullptr);
    auto reply = (*runtime)->block_on([&]() -> boost::asio::awaitable<rmm_protocol::CommandReply> {
        rmm_agent_api::CommandContext cctx{env, ctx.executor, publisher, subjects,
                                           rmm_agent_api::system_time()};
        auto op = (*handler)(cctx);
        co_return co_await std::move(op);
    }());
    EXPECT_EQ(reply.status, static_cast<std::int32_t>(rmm_protocol::ReplyStatus::Completed));
    EXPECT_EQ(capture.with_event("nats.cmd.poll_scripts.nudge").size(), 1u);
    EXPECT_TRUE(capture.with_event("nats.cmd.poll_scripts.no_executor").empty());
    ASSERT_TRUE(wait_for_events(capture, "script.poll.err", 2));
    EXPECT_EQ(capture.with_event("script.poll.nudge").size(), 1u);

    (*runtime)->block_on(service->stop(5s));
    std::filesystem::remove_all(dir);
}

}  // namespace
