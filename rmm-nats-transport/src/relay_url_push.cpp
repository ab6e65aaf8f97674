#include "rmm_nats_transport/relay_url_push.hpp"

#include <utility>

#include "rmm_base/log.hpp"
#include "rmm_base/rt/runtime.hpp"

namespace rmm_nats_transport::relay_url {

namespace {
constexpr std::string_view kTarget = "rmm_nats_transport::relay_url";

boost::asio::awaitable<tl::expected<bool, std::string>> apply_push(std::string config_json,
                                                                   std::filesystem::path path) {
    auto update = parse_relay_url_update(config_json);
    if (!update) co_return tl::unexpected(std::move(update.error()));
    if (!*update) co_return false;
    auto persist = [url = **update, path = std::move(path)] {
        return persist_relay_url(url, path);
    };
    auto stored = co_await rmm_base::rt::spawn_blocking(persist);
    if (!stored) co_return tl::unexpected(std::move(stored.error()));
    rmm_base::log::info(kTarget, "",
                        {{"event", "nats.relay_url.persisted"}, {"source", "config_push"}});
    co_return true;
}
}  // namespace

ConfigPushSection config_push_section(std::filesystem::path path) {
    return [path = std::move(path)](std::string config_json) {
        return apply_push(std::move(config_json), path);
    };
}

}  // namespace rmm_nats_transport::relay_url
