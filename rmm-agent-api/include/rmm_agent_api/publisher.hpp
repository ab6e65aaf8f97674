// Publishing on the agent's link: what features and the command plane need of it, with no
// knowledge of the transport. The link component provides the implementation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

namespace rmm_agent_api {

using Bytes = std::vector<std::uint8_t>;

// Why a publish failed; `to_string()` is the transport's own error text.
struct PublishError {
    std::string text;
    [[nodiscard]] const std::string& to_string() const noexcept { return text; }
};

class EventPublisher {
  public:
    virtual ~EventPublisher() = default;
    // Hands the message to the connection and waits for the local flush.
    virtual boost::asio::awaitable<tl::expected<void, PublishError>> publish(std::string subject,
                                                                             Bytes payload) = 0;
    // The largest payload the server accepts (bytes).
    [[nodiscard]] virtual std::int64_t max_payload() const = 0;
};

}  // namespace rmm_agent_api
