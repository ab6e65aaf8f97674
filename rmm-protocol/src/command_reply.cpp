#include "rmm_protocol/command_reply.hpp"

#include <utility>

#include "rmm_protocol/codec.hpp"

namespace rmm_protocol {

ByteVec CommandReply::encode_to_vec() const {
    return codec::encode(*this);
}

CommandReply CommandReply::acked(std::string correlation_id, Timestamp at) {
    CommandReply r;
    r.correlation_id = std::move(correlation_id);
    r.status = static_cast<std::int32_t>(ReplyStatus::Acked);
    r.timestamp = at;
    return r;
}

CommandReply CommandReply::completed(std::string correlation_id, std::string result_json,
                                     Timestamp at) {
    CommandReply r = acked(std::move(correlation_id), at);
    r.status = static_cast<std::int32_t>(ReplyStatus::Completed);
    r.result_json = std::move(result_json);
    return r;
}

CommandReply CommandReply::failed(std::string correlation_id, std::string error_code,
                                  std::string error_message, Timestamp at) {
    CommandReply r = acked(std::move(correlation_id), at);
    r.status = static_cast<std::int32_t>(ReplyStatus::Failed);
    r.error_code = std::move(error_code);
    r.error_message = std::move(error_message);
    r.retryable = true;
    return r;
}

CommandReply CommandReply::rejected(std::string correlation_id, std::string error_code,
                                    std::string error_message, Timestamp at) {
    CommandReply r = acked(std::move(correlation_id), at);
    r.status = static_cast<std::int32_t>(ReplyStatus::Rejected);
    r.error_code = std::move(error_code);
    r.error_message = std::move(error_message);
    return r;
}

CommandReply CommandReply::expired(std::string correlation_id, std::string error_message,
                                   Timestamp at) {
    CommandReply r = acked(std::move(correlation_id), at);
    r.status = static_cast<std::int32_t>(ReplyStatus::Expired);
    r.error_code = "EXPIRED";
    r.error_message = std::move(error_message);
    return r;
}

}  // namespace rmm_protocol
