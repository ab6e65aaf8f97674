#include "rmm_commands/replies.hpp"

#include <utility>

#include "rmm_base/log.hpp"
#include "rmm_base/rt/timer.hpp"

namespace rmm_commands {

namespace {
constexpr std::string_view kTarget = "rmm_commands::replies";
}  // namespace

boost::asio::awaitable<void> publish_command_reply(NatsLink& link, std::string subject,
                                                   rmm_protocol::CommandReply reply,
                                                   std::chrono::milliseconds retry_delay) {
    const auto bytes = reply.encode_to_vec();
    auto first = co_await link.publish_raw(subject, bytes);
    if (first) co_return;
    rmm_base::log::warn(kTarget, "retrying reply publish once",
                        {{"event", "nats.cmd.reply_publish_err"},
                         {"error", first.error().to_string()},
                         {"correlation_id", reply.correlation_id}});
    co_await rmm_base::rt::sleep(retry_delay);
    auto second = co_await link.publish_raw(std::move(subject), bytes);
    if (second) {
        rmm_base::log::info(kTarget, "",
                            {{"event", "nats.cmd.reply_publish_retry_ok"},
                             {"correlation_id", reply.correlation_id}});
        co_return;
    }
    rmm_base::log::error(kTarget, "command reply lost after retry; backend will not see completion",
                         {{"event", "nats.cmd.reply_publish_failed"},
                          {"error", second.error().to_string()},
                          {"correlation_id", reply.correlation_id}});
}

}  // namespace rmm_commands
