// Host rules shared by the websocket client and the token provider.
#pragma once

#include <string_view>

namespace rmm_commandws::detail {

// "localhost", an IPv4 address in 127.0.0.0/8 or the IPv6 address ::1.
bool is_loopback_host(std::string_view host);

}  // namespace rmm_commandws::detail
