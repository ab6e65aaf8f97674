// The patch approval policy: read from a pushed configuration document, stored whole as
// the policy file, loaded back before an installation without package names, and used to
// select which available updates are installed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "rmm_patching/patch_types.hpp"

namespace rmm_patching::patch_policy {

enum class ApprovalMode : std::uint8_t {
    Manual = 0,
    AutoAll = 1,
    AutoCriticalSecurity = 2,
    AutoCritical = 3
};

struct PatchPolicy {
    bool enabled = true;
    ApprovalMode approval_mode = ApprovalMode::AutoAll;
    bool operator==(const PatchPolicy&) const = default;
};

// The policy of a document, or none (not JSON, top level not an object, no "patchPolicy").
// An "approvalMode" that is present but not one of the four texts gives Manual (logged
// "patch.policy.unknown_mode"); an absent one gives AutoAll.
std::optional<PatchPolicy> parse_patch_policy(std::string_view json_text);

// The stored policy. No file (or a document without a policy): enabled, AutoAll. A file
// that exists but cannot be read or parsed: Manual (logged "patch.policy.unknown_mode").
PatchPolicy load_patch_policy(const std::filesystem::path& policy_file);

// Stores the pushed document when it holds a policy: true when stored, false when it holds
// none, or the error text. The file is written through a sibling ".tmp" and a rename, with
// the mode a plain create gives (0666 less the file-creation mask).
[[nodiscard]] tl::expected<bool, std::string> handle_config_push(
    std::string_view config_json, const std::filesystem::path& policy_file);

// The names the policy approves, in input order.
std::vector<std::string> select_patches(
    const std::vector<rmm_common::types::patches::PatchInfo>& available, const PatchPolicy& policy);

}  // namespace rmm_patching::patch_policy
