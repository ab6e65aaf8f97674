#include "rmm_patching/policy_push.hpp"
#include <rmm_base/json.hpp>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "rmm_base/fs.hpp"
#include "rmm_base/log.hpp"
#include "rmm_base/rt/runtime.hpp"
#include "rmm_patching/patch_policy.hpp"

namespace rmm_patching {

namespace {
boost::asio::awaitable<tl::expected<bool, std::string>> store_on_pool(
    std::string config_json, std::filesystem::path policy_file) {
    auto store = [json = std::move(config_json), path = std::move(policy_file)] {
        return store_patch_policy_push(json, path);
    };
    auto stored = co_await rmm_base::rt::spawn_blocking(store);
    co_return stored;
}
}  // namespace

tl::expected<bool, std::string> store_patch_policy_push(std::string_view config_json,
                                                        const std::filesystem::path& policy_file) {
    return patch_policy::handle_config_push(config_json, policy_file);
}

ConfigPushSection policy_push_section(std::filesystem::path policy_file) {
    return [path = std::move(policy_file)](std::string config_json) {
        return store_on_pool(std::move(config_json), path);
    };
}

}  // namespace rmm_patching
