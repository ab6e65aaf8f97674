// CommandReply: the agent's answer to one command, and its byte encoding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "rmm_protocol/schema.hpp"
#include "rmm_protocol/timestamp.hpp"
#include "rmm_protocol/wire.hpp"

namespace rmm_protocol {

enum class ReplyStatus : std::int32_t {
    Acked = 1,
    Completed = 3,
    Failed = 4,
    Rejected = 5,
    Expired = 6,
};

struct CommandReply {
    std::string correlation_id;
    std::int32_t status = 0;
    std::optional<Timestamp> timestamp;
    std::string error_code;
    std::string error_message;
    bool retryable = false;
    std::string result_json;

    RMM_PROTO_MESSAGE(CommandReply, RMM_PROTO_FIELD(1, correlation_id), RMM_PROTO_FIELD(2, status),
                      RMM_PROTO_FIELD(3, timestamp), RMM_PROTO_FIELD(4, error_code),
                      RMM_PROTO_FIELD(5, error_message), RMM_PROTO_FIELD(6, retryable),
                      RMM_PROTO_FIELD(10, result_json))

    // Fields 1, 2, 3, 4, 5, 6, 10 in that order, each only when set; the length is computed
    // first and the vector allocated once.
    ByteVec encode_to_vec() const;

    // Replies by status; each fills exactly the fields its status carries.
    static CommandReply acked(std::string correlation_id, Timestamp at);
    static CommandReply completed(std::string correlation_id, std::string result_json,
                                  Timestamp at);
    static CommandReply failed(std::string correlation_id, std::string error_code,
                               std::string error_message, Timestamp at);
    static CommandReply rejected(std::string correlation_id, std::string error_code,
                                 std::string error_message, Timestamp at);
    static CommandReply expired(std::string correlation_id, std::string error_message,
                                Timestamp at);
};

}  // namespace rmm_protocol
