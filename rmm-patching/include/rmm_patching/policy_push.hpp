// The patch policy's section of a configuration push: a pushed document that holds a patch
// policy is stored whole as the policy file.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

namespace rmm_patching {

inline constexpr std::string_view kPatchPolicyFile =
    "/etc/opt/veltrane/agent-server/patch-policy.json";

// The pushed document is stored when it holds a patch policy (a top-level object with the
// key "patchPolicy"): true when stored, false when it holds none, or the error text.
[[nodiscard]] tl::expected<bool, std::string> store_patch_policy_push(
    std::string_view config_json, const std::filesystem::path& policy_file);

// `store_patch_policy_push` on the blocking pool, as a configuration-push section.
using ConfigPushSection =
    std::function<boost::asio::awaitable<tl::expected<bool, std::string>>(std::string config_json)>;
ConfigPushSection policy_push_section(
    std::filesystem::path policy_file = std::filesystem::path(kPatchPolicyFile));

}  // namespace rmm_patching
