// The outcome of one host-administration operation: a compact JSON text, or a code and a
// message that become a failed reply.
#pragma once

#include <string>

#include <tl/expected.hpp>

namespace rmm_services_linux {

struct OpError {
    std::string code;
    std::string message;
    bool operator==(const OpError&) const = default;
};

using OpResult = tl::expected<std::string, OpError>;

inline tl::unexpected<OpError> op_error(std::string code, std::string message) {
    return tl::unexpected(OpError{std::move(code), std::move(message)});
}

// The plain success text of the changing operations.
inline constexpr const char* kOkJson = R"({"ok":true})";

}  // namespace rmm_services_linux
