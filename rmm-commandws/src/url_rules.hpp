// Host rules shared by the websocket client and the token provider.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace rmm_commandws::detail {

// "localhost", an IPv4 address in 127.0.0.0/8 or the IPv6 address ::1.
bool is_loopback_host(std::string_view host);

// The host of `url` (without user-info or port) when its scheme is `plain_scheme` (any
// letter case) and the host is not a loopback one: the bearer token then travels
// unencrypted. None otherwise, an unparsable URL included.
std::optional<std::string> plain_remote_host(std::string_view url, std::string_view plain_scheme);

}  // namespace rmm_commandws::detail
