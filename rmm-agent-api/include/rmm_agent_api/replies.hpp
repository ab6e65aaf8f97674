// Command replies: one builder per status and the replay of a recorded outcome. Every
// builder copies the correlation id and stamps the reply with the current time (seconds 0
// and nanoseconds 0 when the clock reads before 1970).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "rmm_protocol/command_dedup.hpp"
#include "rmm_protocol/command_reply.hpp"
#include "rmm_protocol/timestamp.hpp"

namespace rmm_agent_api {

using rmm_protocol::CommandReply;

[[nodiscard]] CommandReply build_acked_reply(std::string_view correlation_id);
[[nodiscard]] CommandReply build_completed_reply_with_result(std::string_view correlation_id,
                                                             std::string result_json);
[[nodiscard]] CommandReply build_failed_reply(std::string_view correlation_id,
                                              std::string_view error_code,
                                              std::string_view error_message);
[[nodiscard]] CommandReply build_rejected_reply(std::string_view correlation_id,
                                                std::string_view error_code,
                                                std::string_view error_message);
// Status EXPIRED with the code "EXPIRED".
[[nodiscard]] CommandReply build_expired_reply(std::string_view correlation_id,
                                               std::string_view error_message);
// The recorded status, codes, flag and result with the given correlation id and a fresh time.
[[nodiscard]] CommandReply reply_from_recorded(std::string_view correlation_id,
                                               const rmm_protocol::RecordedOutcome& outcome);

// An RFC 3339 date-time with any offset as Unix seconds and nanoseconds (UTC); none when
// the text does not parse.
[[nodiscard]] std::optional<rmm_protocol::Timestamp> rfc3339_to_proto_timestamp(
    std::string_view text);

}  // namespace rmm_agent_api
