// The command websocket's bearer-token provider, chosen from the links' bearer token and
// the refresh URL: no token gives the NullJwtProvider (with a warning), a refresh URL the
// HttpJwtProvider, otherwise the StaticJwtProvider over the token (with an info line).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "rmm_commandws/jwt.hpp"

namespace rmm_commandws::jwt {

// A provider that cannot be built ends the agent's start-up: the cause's display text and
// what was being done ("construct HttpJwtProvider").
struct TokenChoiceError {
    std::string context;
    std::string cause;
};

// `bearer_token`: empty when there is none. `refresh_url`: set (even empty) asks for the
// refreshing provider, whose construction errors are returned.
[[nodiscard]] tl::expected<std::shared_ptr<JwtProvider>, TokenChoiceError> choose_token_provider(
    const std::string& bearer_token, const std::optional<std::string>& refresh_url);

}  // namespace rmm_commandws::jwt

namespace rmm_commandws {
using jwt::choose_token_provider;
using jwt::TokenChoiceError;
}  // namespace rmm_commandws
