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

namespace rmm_patching {

namespace {
constexpr std::string_view kTarget = "rmm_patching::policy_push";

// A document holds a policy when it parses as one JSON value whose top level is an object
// with the key "patchPolicy" (whatever its value).
bool holds_patch_policy(std::string_view text) {
    nlohmann::json doc = rmm_base::json::parse_bounded(text).value_or(
        nlohmann::json(nlohmann::json::value_t::discarded));
    return !doc.is_discarded() && doc.is_object() && doc.contains("patchPolicy");
}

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
    if (!holds_patch_policy(config_json)) return false;
    const std::filesystem::path dir = policy_file.parent_path();
    if (!dir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec)
            return tl::make_unexpected("patch policy: mkdir " + dir.string() + ": " + ec.message());
    }
    // The whole pushed document, byte for byte, through "<file>.tmp" and a rename; the
    // policy is not secret (world-readable like the rest of the configuration directory).
    auto written = rmm_base::fs::write_atomic(
        policy_file, config_json, {.mode = 0644, .temp_name = rmm_base::fs::TempName::AppendTmp});
    if (!written) {
        const bool rename_step = written.error().step == "rename";
        return tl::make_unexpected(
            std::string(rename_step ? "patch policy: rename: " : "patch policy: write: ") +
            written.error().message());
    }
    rmm_base::log::info(kTarget, "", {{"event", "patch.policy.applied"}, {"path", policy_file}});
    return true;
}

ConfigPushSection policy_push_section(std::filesystem::path policy_file) {
    return [path = std::move(policy_file)](std::string config_json) {
        return store_on_pool(std::move(config_json), path);
    };
}

}  // namespace rmm_patching
