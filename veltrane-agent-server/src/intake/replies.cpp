#include "veltrane_agent_server/intake/replies.hpp"

#include <utility>

#include "rmm_base/log.hpp"
#include "rmm_base/rt/timer.hpp"
#include "rmm_base/time.hpp"

namespace veltrane_agent_server::intake {

namespace {
constexpr std::string_view kTarget = "veltrane_agent_server::intake::replies";
using rmm_protocol::Timestamp;
}  // namespace

CommandReply build_acked_reply(std::string_view correlation_id) {
    return CommandReply::acked(std::string(correlation_id), Timestamp::now());
}

CommandReply build_completed_reply_with_result(std::string_view correlation_id, std::string result_json) {
    return CommandReply::completed(std::string(correlation_id), std::move(result_json), Timestamp::now());
}

CommandReply build_failed_reply(std::string_view correlation_id, std::string_view error_code,
                                std::string_view error_message) {
    return CommandReply::failed(std::string(correlation_id), std::string(error_code), std::string(error_message),
                                Timestamp::now());
}

CommandReply build_rejected_reply(std::string_view correlation_id, std::string_view error_code,
                                  std::string_view error_message) {
    return CommandReply::rejected(std::string(correlation_id), std::string(error_code), std::string(error_message),
                                  Timestamp::now());
}

CommandReply build_expired_reply(std::string_view correlation_id, std::string_view error_message) {
    return CommandReply::expired(std::string(correlation_id), std::string(error_message), Timestamp::now());
}

CommandReply reply_from_recorded(std::string_view correlation_id, const rmm_protocol::RecordedOutcome& outcome) {
    return outcome.to_reply(std::string(correlation_id), Timestamp::now());
}

std::optional<rmm_protocol::Timestamp> rfc3339_to_proto_timestamp(std::string_view text) {
    auto tp = rmm_base::time::parse_rfc3339(text);
    if (!tp) return std::nullopt;
    return Timestamp{rmm_base::time::unix_seconds(*tp), static_cast<std::int32_t>(rmm_base::time::subsec_nanos(*tp))};
}

boost::asio::awaitable<void> publish_command_reply(NatsLink& link, std::string subject, CommandReply reply,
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
                            {{"event", "nats.cmd.reply_publish_retry_ok"}, {"correlation_id", reply.correlation_id}});
        co_return;
    }
    rmm_base::log::error(kTarget, "command reply lost after retry; backend will not see completion",
                         {{"event", "nats.cmd.reply_publish_failed"},
                          {"error", second.error().to_string()},
                          {"correlation_id", reply.correlation_id}});
}

}  // namespace veltrane_agent_server::intake
