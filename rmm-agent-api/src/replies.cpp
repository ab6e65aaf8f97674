#include "rmm_agent_api/replies.hpp"

#include <utility>

#include "rmm_base/time.hpp"

namespace rmm_agent_api {

using rmm_protocol::Timestamp;

CommandReply build_acked_reply(std::string_view correlation_id) {
    return CommandReply::acked(std::string(correlation_id), Timestamp::now());
}

CommandReply build_completed_reply_with_result(std::string_view correlation_id,
                                               std::string result_json) {
    return CommandReply::completed(std::string(correlation_id), std::move(result_json),
                                   Timestamp::now());
}

CommandReply build_failed_reply(std::string_view correlation_id, std::string_view error_code,
                                std::string_view error_message) {
    return CommandReply::failed(std::string(correlation_id), std::string(error_code),
                                std::string(error_message), Timestamp::now());
}

CommandReply build_rejected_reply(std::string_view correlation_id, std::string_view error_code,
                                  std::string_view error_message) {
    return CommandReply::rejected(std::string(correlation_id), std::string(error_code),
                                  std::string(error_message), Timestamp::now());
}

CommandReply build_expired_reply(std::string_view correlation_id, std::string_view error_message) {
    return CommandReply::expired(std::string(correlation_id), std::string(error_message),
                                 Timestamp::now());
}

CommandReply reply_from_recorded(std::string_view correlation_id,
                                 const rmm_protocol::RecordedOutcome& outcome) {
    return outcome.to_reply(std::string(correlation_id), Timestamp::now());
}

std::optional<Timestamp> rfc3339_to_proto_timestamp(std::string_view text) {
    auto tp = rmm_base::time::parse_rfc3339(text);
    if (!tp) return std::nullopt;
    return Timestamp{rmm_base::time::unix_seconds(*tp),
                     static_cast<std::int32_t>(rmm_base::time::subsec_nanos(*tp))};
}

}  // namespace rmm_agent_api
