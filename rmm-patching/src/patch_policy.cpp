#include "rmm_patching/patch_policy.hpp"

#include <sys/types.h>

#include <fstream>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include <rmm_base/fs.hpp>
#include <rmm_base/json.hpp>
#include <rmm_base/log.hpp>

namespace rmm_patching::patch_policy {

namespace {
namespace log = rmm_base::log;
constexpr std::string_view kTarget = "veltrane_agent_server::patch_policy";
constexpr std::size_t kMaxPolicyBytes = 16 * 1024 * 1024;

}  // namespace

std::optional<PatchPolicy> parse_patch_policy(std::string_view text) {
    const nlohmann::json doc =
        rmm_base::json::parse_bounded(text).value_or(nlohmann::json::value_t::discarded);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    const auto it = doc.find("patchPolicy");
    if (it == doc.end()) return std::nullopt;
    PatchPolicy p;
    if (!it->is_object()) return p;
    if (auto e = it->find("enabled"); e != it->end() && e->is_boolean()) p.enabled = e->get<bool>();
    const auto m = it->find("approvalMode");
    if (m == it->end() || m->is_null()) return p;
    const std::string mode = m->is_string() ? m->get<std::string>() : std::string();
    if (mode == "manual") {
        p.approval_mode = ApprovalMode::Manual;
    } else if (mode == "auto_all") {
        p.approval_mode = ApprovalMode::AutoAll;
    } else if (mode == "auto_critical_security") {
        p.approval_mode = ApprovalMode::AutoCriticalSecurity;
    } else if (mode == "auto_critical") {
        p.approval_mode = ApprovalMode::AutoCritical;
    } else {
        // An unknown mode must not mean "install everything": a typo, or a number (0 is
        // Manual's own).
        log::warn(kTarget, "unknown patch approval mode; treating as manual",
                  {{"event", "patch.policy.unknown_mode"},
                   {"mode", m->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)}});
        p.approval_mode = ApprovalMode::Manual;
    }
    return p;
}

PatchPolicy load_patch_policy(const std::filesystem::path& policy_file) {
    std::error_code ec;
    const bool exists = std::filesystem::exists(policy_file, ec);
    if (!exists && !ec) return PatchPolicy{};
    auto text = rmm_base::fs::read_file(policy_file, kMaxPolicyBytes);
    if (text) {
        if (auto p = parse_patch_policy(*text)) return *p;
        // Valid JSON without a policy: the default.
        if (rmm_base::json::parse_bounded(*text)) return PatchPolicy{};
    }
    // A damaged policy file must not mean "install everything".
    log::warn(kTarget, "patch policy file unreadable or damaged; treating as manual",
              {{"event", "patch.policy.unknown_mode"},
               {"path", policy_file},
               {"error", text ? std::string("not JSON") : text.error().message()}});
    return PatchPolicy{true, ApprovalMode::Manual};
}

tl::expected<bool, std::string> handle_config_push(std::string_view config_json,
                                                   const std::filesystem::path& policy_file) {
    if (!parse_patch_policy(config_json)) return false;
    const std::filesystem::path dir = policy_file.parent_path();
    if (!dir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec)
            return tl::make_unexpected("patch policy: mkdir " + dir.string() + ": " + ec.message());
    }
    // The whole pushed document is kept, whatever else it carries, with the mode a plain
    // create gives it (0640 under the service's file-creation mask).
    auto written = rmm_base::fs::write_atomic(policy_file, config_json,
                                              {.mode = rmm_base::fs::plain_create_mode(),
                                               .fsync_file = false,
                                               .fsync_dir = false,
                                               .temp_name = rmm_base::fs::TempName::AppendTmp,
                                               .keep_temp_after_failed_rename = true});
    if (!written) {
        const bool rename_step = written.error().step == "rename";
        return tl::make_unexpected(
            std::string(rename_step ? "patch policy: rename: " : "patch policy: write: ") +
            written.error().message());
    }
    log::info(kTarget, "", {{"event", "patch.policy.applied"}, {"path", policy_file}});
    return true;
}

std::vector<std::string> select_patches(
    const std::vector<rmm_common::types::patches::PatchInfo>& available,
    const PatchPolicy& policy) {
    std::vector<std::string> out;
    if (!policy.enabled || policy.approval_mode == ApprovalMode::Manual) return out;
    for (const auto& p : available) {
        const int sev = static_cast<int>(p.severity);
        bool pass = true;
        if (policy.approval_mode == ApprovalMode::AutoCriticalSecurity) pass = sev < 2;
        if (policy.approval_mode == ApprovalMode::AutoCritical) pass = sev == 0;
        if (pass) out.push_back(p.name);
    }
    return out;
}

}  // namespace rmm_patching::patch_policy
