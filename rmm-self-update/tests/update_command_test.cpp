// The update command through the handler registry: every answer of the handler, what it
// starts, and the in-progress flag it takes.
#include "rmm_self_update/update_command.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <rmm_agent_api/subjects.hpp>
#include <rmm_agent_api/time_source.hpp>
#include <rmm_base/log.hpp>
#include <rmm_base/text.hpp>

#include <tuple>
#include <vector>

namespace {

using namespace rmm_agent_api;
using rmm_protocol::ReplyStatus;
using rmm_self_update::UpdateGate;
using Started = std::tuple<std::string, std::string, std::string>;

class NullPublisher final : public EventPublisher {
  public:
    boost::asio::awaitable<tl::expected<void, PublishError>> publish(std::string, Bytes) override {
        co_return tl::expected<void, PublishError>{};
    }
    std::int64_t max_payload() const override { return 1 << 20; }
};

CommandReply run(const HandlerRegistry& registry, const rmm_protocol::UpdateCommand& cmd) {
    rmm_protocol::CommandEnvelope env;
    env.correlation_id = "c-100";
    env.command = cmd;
    boost::asio::io_context io;
    NullPublisher publisher;
    const Subjects subjects{"t", "a"};
    CommandContext ctx{env, io.get_executor(), publisher, subjects, system_time()};
    const CommandHandler* handler = registry.find(100);
    EXPECT_NE(handler, nullptr);
    auto fut = boost::asio::co_spawn(io, (*handler)(ctx), boost::asio::use_future);
    io.run();
    return fut.get();
}

enum class Gate { None, NoStart, Allows, Declines, Busy };

TEST(UpdateCommand, AnswersTable) {
    const std::string no_version =
        "UpdateCommand.version is empty (the Linux apt auto-update needs a target version)";
    struct Case {
        const char* name;
        std::string version;
        std::string update_id;
        Gate gate;
        ReplyStatus status;
        std::string code;
        std::string message;
        std::vector<Started> started;
        bool in_progress_after;
        bool asks_gate;
    } cases[] = {
        {"blank version",
         "  ",
         "u-1",
         Gate::Allows,
         ReplyStatus::Rejected,
         "UPDATE_NO_VERSION",
         no_version,
         {},
         false,
         false},
        {"blank version without gate",
         "",
         "",
         Gate::None,
         ReplyStatus::Rejected,
         "UPDATE_NO_VERSION",
         no_version,
         {},
         false,
         false},
        {"running version (trimmed)",
         " 1.0.75 ",
         "",
         Gate::Allows,
         ReplyStatus::Completed,
         "",
         "",
         {},
         false,
         false},
        {"running version without gate",
         "1.0.75",
         "",
         Gate::None,
         ReplyStatus::Completed,
         "",
         "",
         {},
         false,
         false},
        {"no gate",
         "1.0.80",
         "",
         Gate::None,
         ReplyStatus::Rejected,
         "COMMAND_NOT_IMPLEMENTED",
         "agent dispatcher for cmd_update not wired yet",
         {},
         false,
         false},
        {"gate without start",
         "1.0.80",
         "",
         Gate::NoStart,
         ReplyStatus::Rejected,
         "COMMAND_NOT_IMPLEMENTED",
         "agent dispatcher for cmd_update not wired yet",
         {},
         false,
         false},
        {"gate declines",
         "1.0.80",
         "",
         Gate::Declines,
         ReplyStatus::Completed,
         "",
         "",
         {},
         false,
         true},
        {"update already running",
         "1.0.80",
         "",
         Gate::Busy,
         ReplyStatus::Completed,
         "",
         "",
         {},
         true,
         true},
        {"starts with the apt id",
         " 1.0.80 ",
         "",
         Gate::Allows,
         ReplyStatus::Completed,
         "",
         "",
         {{"1.0.80", "apt:1.0.80", "1.0.75"}},
         true,
         true},
        {"starts with the command's id",
         "1.0.81",
         "u-9",
         Gate::Allows,
         ReplyStatus::Completed,
         "",
         "",
         {{"1.0.81", "u-9", "1.0.75"}},
         true,
         true},
    };
    for (const auto& c : cases) {
        std::vector<Started> started;
        std::vector<std::pair<std::string, std::string>> asked;
        auto in_progress = std::make_shared<std::atomic<bool>>(c.gate == Gate::Busy);
        UpdateGate gate{
            in_progress,
            [&, allow = c.gate != Gate::Declines](std::string_view t, std::string_view r) {
                asked.emplace_back(t, r);
                return allow;
            },
            [&](std::string t, std::string id, std::string cur) {
                started.emplace_back(std::move(t), std::move(id), std::move(cur));
            }};
        if (c.gate == Gate::NoStart) gate.start = nullptr;
        rmm_self_update::UpdateOptions options{"1.0.75", std::nullopt};
        if (c.gate != Gate::None) options.gate = gate;

        HandlerRegistry registry;
        rmm_self_update::register_update_handler(registry, options);
        EXPECT_EQ(registry.size(), 1u);
        rmm_base::log::ScopedCapture capture;
        rmm_protocol::UpdateCommand cmd;
        cmd.version = c.version;
        cmd.update_id = c.update_id;
        const CommandReply reply = run(registry, cmd);

        EXPECT_EQ(reply.correlation_id, "c-100") << c.name;
        EXPECT_EQ(reply.status, static_cast<std::int32_t>(c.status)) << c.name;
        EXPECT_EQ(reply.error_code, c.code) << c.name;
        EXPECT_EQ(reply.error_message, c.message) << c.name;
        EXPECT_EQ(started, c.started) << c.name;
        EXPECT_EQ(in_progress->load(), c.in_progress_after) << c.name;
        // The gate is asked, with the trimmed target, only once the version and wiring checks pass.
        if (c.asks_gate) {
            ASSERT_EQ(asked.size(), 1u) << c.name;
            EXPECT_EQ(asked[0], std::make_pair(std::string(rmm_base::text::trim(c.version)),
                                               std::string("1.0.75")))
                << c.name;
        } else {
            EXPECT_TRUE(asked.empty()) << c.name;
        }
        const auto starts = capture.with_event("auto_update.nats.start");
        if (c.started.empty()) {
            EXPECT_TRUE(starts.empty()) << c.name;
        } else {
            ASSERT_EQ(starts.size(), 1u) << c.name;
            EXPECT_EQ(starts[0].field("current"), "1.0.75");
            EXPECT_EQ(starts[0].field("target"), std::get<0>(c.started[0]));
            EXPECT_EQ(starts[0].field("update_id"), std::get<1>(c.started[0]));
        }
    }
}

TEST(UpdateCommand, SecondCommandWaitsForTheRunningUpdate) {
    std::vector<Started> started;
    auto in_progress = std::make_shared<std::atomic<bool>>(false);
    HandlerRegistry registry;
    rmm_self_update::register_update_handler(
        registry,
        {"1.0.75", UpdateGate{in_progress, [](std::string_view, std::string_view) { return true; },
                              [&](std::string t, std::string id, std::string cur) {
                                  started.emplace_back(std::move(t), std::move(id), std::move(cur));
                              }}});
    rmm_protocol::UpdateCommand cmd;
    cmd.version = "1.0.80";
    run(registry, cmd);
    run(registry, cmd);
    EXPECT_EQ(started.size(), 1u);
    in_progress->store(false);  // the task ended
    run(registry, cmd);
    EXPECT_EQ(started.size(), 2u);
}

}  // namespace
