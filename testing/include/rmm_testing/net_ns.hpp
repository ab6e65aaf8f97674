// A private network namespace for the calling thread, with its loopback interface up.
// Threads and processes started afterwards from this thread inherit it, so a whole test
// world (servers, fakes, the program under test) talks over its own 127.0.0.1 and nothing
// can reach the host's network. Needs root.
#pragma once

#include <optional>
#include <string>

namespace rmm_testing {

// Enters the namespace; the reason when it could not be made.
std::optional<std::string> enter_private_netns();

// Inside such a namespace: `address` (IPv4) becomes a local address on the loopback and its
// TCP connections are handed to the same port on 127.0.0.1, so a fake listening there is
// reached as that remote host. The reason when it could not be done.
std::optional<std::string> route_address_to_loopback(const std::string& address);

}  // namespace rmm_testing
