#include "rmm_agent_api/subjects.hpp"

namespace rmm_agent_api {

std::string Subjects::prefix() const {
    return "tenant." + tenant_id + ".agent." + agent_id;
}

std::string Subjects::commands() const {
    return prefix() + ".cmd.>";
}

std::string Subjects::reply(std::string_view correlation_id) const {
    return prefix() + ".reply." + std::string(correlation_id);
}

std::string Subjects::event(std::string_view suffix) const {
    return prefix() + ".event." + std::string(suffix);
}

}  // namespace rmm_agent_api
