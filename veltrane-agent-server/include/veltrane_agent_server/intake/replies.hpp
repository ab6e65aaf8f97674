// Command replies: one builder per status, the replay of a recorded outcome, the RFC 3339
// conversion used by result documents, and the single place where a reply is published.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "rmm_protocol/command_dedup.hpp"
#include "rmm_protocol/command_reply.hpp"
#include "rmm_protocol/timestamp.hpp"
#include "veltrane_agent_server/intake/nats_link.hpp"

namespace veltrane_agent_server::intake {

using rmm_protocol::CommandReply;

// Every builder copies the correlation id and stamps the reply with the current time
// (seconds 0 and nanoseconds 0 when the clock reads before 1970).
CommandReply build_acked_reply(std::string_view correlation_id);
CommandReply build_completed_reply_with_result(std::string_view correlation_id, std::string result_json);
CommandReply build_failed_reply(std::string_view correlation_id, std::string_view error_code,
                                std::string_view error_message);
CommandReply build_rejected_reply(std::string_view correlation_id, std::string_view error_code,
                                  std::string_view error_message);
// Status EXPIRED with the code "EXPIRED".
CommandReply build_expired_reply(std::string_view correlation_id, std::string_view error_message);
// The recorded status, codes, flag and result with the given correlation id and a fresh time.
CommandReply reply_from_recorded(std::string_view correlation_id, const rmm_protocol::RecordedOutcome& outcome);

// An RFC 3339 date-time with any offset as Unix seconds and nanoseconds (UTC); none when
// the text does not parse.
std::optional<rmm_protocol::Timestamp> rfc3339_to_proto_timestamp(std::string_view text);

// Encodes the reply and publishes it on `subject`; on failure logs, waits `retry_delay`
// (not cancellable) and tries once more; a second failure loses the reply (logged).
// Never reports failure to the caller.
boost::asio::awaitable<void> publish_command_reply(NatsLink& link, std::string subject, CommandReply reply,
                                                   std::chrono::milliseconds retry_delay = std::chrono::milliseconds(500));

}  // namespace veltrane_agent_server::intake
