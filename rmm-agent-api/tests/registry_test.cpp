#include "rmm_agent_api/registry.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "rmm_agent_api/replies.hpp"
#include "rmm_agent_api/subjects.hpp"
#include "rmm_agent_api/time_source.hpp"

namespace {

using namespace rmm_agent_api;
using boost::asio::awaitable;

static_assert(command_tag<rmm_protocol::UpdateCommand>() == 100);
static_assert(command_tag<rmm_protocol::RestartCommand>() == 101);
static_assert(command_tag<rmm_protocol::CmdComplianceScan>() == 1800);
static_assert(!kIsCommand<rmm_protocol::CommandReply>);

class NullPublisher final : public EventPublisher {
  public:
    awaitable<tl::expected<void, PublishError>> publish(std::string, Bytes) override {
        co_return tl::expected<void, PublishError>{};
    }
    std::int64_t max_payload() const override { return 1 << 20; }
};

TEST(Subjects, SpellsEveryAgentSubject) {
    const Subjects s{"t1", "a1"};
    EXPECT_EQ(s.commands(), "tenant.t1.agent.a1.cmd.>");
    EXPECT_EQ(s.reply("c-1"), "tenant.t1.agent.a1.reply.c-1");
    EXPECT_EQ(s.event("heartbeat.light"), "tenant.t1.agent.a1.event.heartbeat.light");
}

TEST(ManualClock, MovesOnlyWhenTold) {
    ManualClock clock;
    clock.set_unix_seconds(1'000);
    EXPECT_EQ(clock.unix_seconds(), 1'000);
    clock.advance(std::chrono::milliseconds(2'500));
    EXPECT_EQ(clock.unix_seconds(), 1'002);
}

TEST(ManualClock, AdvanceMovesBothClocksAndSetMovesOnlyTheWallClock) {
    ManualClock clock;
    const auto wall0 = clock.now();
    const auto mono0 = clock.monotonic();
    clock.advance(std::chrono::seconds(30));
    EXPECT_EQ(clock.now() - wall0, std::chrono::seconds(30));
    EXPECT_EQ(clock.monotonic() - mono0, std::chrono::seconds(30));
    // A wall-clock step backwards leaves durations measured on the monotonic clock intact.
    clock.set(wall0 - std::chrono::hours(1));
    EXPECT_EQ(clock.now(), wall0 - std::chrono::hours(1));
    EXPECT_EQ(clock.monotonic() - mono0, std::chrono::seconds(30));
}

TEST(SystemTime, ReadsTheRealClocks) {
    const auto before_wall = std::chrono::system_clock::now();
    const auto before_mono = std::chrono::steady_clock::now();
    const auto wall = system_time().now();
    const auto mono = system_time().monotonic();
    EXPECT_GE(wall, before_wall);
    EXPECT_GE(mono, before_mono);
    EXPECT_LE(wall - before_wall, std::chrono::minutes(1));
    EXPECT_LE(mono - before_mono, std::chrono::minutes(1));
}

TEST(HandlerRegistry, RunsTheHandlerOfTheEnvelopesKindWithItsCommand) {
    HandlerRegistry registry;
    registry.on<rmm_protocol::SetLogLevelCommand>(
        [](CommandContext& ctx,
           const rmm_protocol::SetLogLevelCommand& cmd) -> awaitable<CommandReply> {
            co_return build_completed_reply_with_result(ctx.correlation_id(), cmd.level);
        });
    EXPECT_TRUE(registry.has(104));
    EXPECT_FALSE(registry.has(101));
    ASSERT_EQ(registry.find(101), nullptr);

    rmm_protocol::CommandEnvelope env;
    env.correlation_id = "c-7";
    rmm_protocol::SetLogLevelCommand cmd;
    cmd.level = "debug";
    env.command = cmd;

    boost::asio::io_context io;
    NullPublisher publisher;
    const Subjects subjects{"t", "a"};
    CommandContext ctx{env, io.get_executor(), publisher, subjects, system_time()};
    const CommandHandler* handler = registry.find(104);
    ASSERT_NE(handler, nullptr);
    auto fut = boost::asio::co_spawn(io, (*handler)(ctx), boost::asio::use_future);
    io.run();
    const CommandReply reply = fut.get();
    EXPECT_EQ(reply.correlation_id, "c-7");
    EXPECT_EQ(reply.result_json, "debug");
}

TEST(HandlerRegistry, TakesAllOfAModulesHandlers) {
    auto answer = [](const std::string& text) {
        return [text](CommandContext& ctx, const auto&) -> awaitable<CommandReply> {
            co_return build_completed_reply_with_result(ctx.correlation_id(), text);
        };
    };
    HandlerRegistry link;
    link.on<rmm_protocol::RestartCommand>(answer("link"));
    HandlerRegistry module;
    module.on<rmm_protocol::SetLogLevelCommand>(answer("module"));
    module.on<rmm_protocol::UpdateCommand>(answer("module"));
    link.take_all(std::move(module));
    EXPECT_EQ(link.size(), 3U);
    EXPECT_TRUE(link.has(command_tag<rmm_protocol::RestartCommand>()));
    EXPECT_TRUE(link.has(command_tag<rmm_protocol::SetLogLevelCommand>()));
    EXPECT_TRUE(link.has(command_tag<rmm_protocol::UpdateCommand>()));
}

}  // namespace
