#include "rmm_self_update/auto_update/status.hpp"

#include <rmm_base/log.hpp>
#include <rmm_protocol/agent_event.hpp>

namespace rmm_self_update::auto_update {

namespace {
namespace log = rmm_base::log;
constexpr std::string_view kTarget = "veltrane_agent_server::auto_update";
}  // namespace

nlohmann::json status_frame(std::string_view status, std::string_view from, std::string_view to,
                            const std::optional<std::string>& error) {
    nlohmann::json j = nlohmann::json::object();
    j["status"] = status;
    j["fromVersion"] = from;
    j["toVersion"] = to;
    j["errorMessage"] = error ? nlohmann::json(*error) : nlohmann::json(nullptr);
    return j;
}

boost::asio::awaitable<bool> send_status(std::string update_id, std::string status,
                                         std::string from_version, std::string to_version,
                                         std::optional<StatusFrameSender> sender,
                                         std::optional<std::string> error,
                                         const rmm_agent_api::LinkSlot* link) {
    if (auto nats = link ? link->get() : nullptr) {
        rmm_protocol::AgentEvent event = nats->envelope();
        // Field 1 carries the update id.
        event.event = rmm_protocol::make_update_status_event(update_id, status, error.value_or(""));
        auto op = nats->publish_event("update_status", event);
        auto published = co_await std::move(op);
        if (!published) {
            log::warn(kTarget, "",
                      {{"event", "auto_update.nats.publish_err"},
                       {"status", status},
                       {"error", published.error().to_string()}});
        } else {
            log::info(kTarget, "",
                      {{"event", "auto_update.nats.publish_ok"},
                       {"status", status},
                       {"target_version", to_version}});
        }
    }
    if (!sender || !*sender) co_return true;
    co_return (*sender)(status_frame(status, from_version, to_version, error));
}

}  // namespace rmm_self_update::auto_update
