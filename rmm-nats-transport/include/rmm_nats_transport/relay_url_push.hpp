// The relay URL's section of a configuration push: a pushed relay-URL update is validated
// and stored for the next start.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "rmm_nats_transport/relay_url.hpp"

namespace rmm_nats_transport::relay_url {

// A pushed document: false when it is not a relay-URL update; the update's error text
// (not stored); or true once the URL is stored in `path` (on the blocking pool; logs
// "nats.relay_url.persisted"), the storing error text otherwise.
using ConfigPushSection =
    std::function<boost::asio::awaitable<tl::expected<bool, std::string>>(std::string config_json)>;
ConfigPushSection config_push_section(
    std::filesystem::path path = std::filesystem::path(kRelayUrlFile));

}  // namespace rmm_nats_transport::relay_url
