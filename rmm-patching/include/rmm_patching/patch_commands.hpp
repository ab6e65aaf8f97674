// The patch commands of the link: cmd_patch_scan (one scan, reported) and cmd_patch_install
// (an installation through the host's package manager, then a rescan).
//
//   rmm_patching::register_handlers(registry, {.policy_file = settings.paths.patch_policy_file,
//                                              .engine = pkgmgr::engines_of(package_manager)});
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include <rmm_agent_api/registry.hpp>

#include "rmm_patching/pkgmgr.hpp"
#include "rmm_patching/policy_push.hpp"

namespace rmm_patching {

struct PatchCommandsConfig {
    std::filesystem::path policy_file = std::filesystem::path(kPatchPolicyFile);
    // The engine of every command; the wiring hands in `pkgmgr::engines_of` the host's
    // package-manager fact (asked afresh for every command). None: the apt engine.
    pkgmgr::EngineFactory engine;
    // The engine of each patch scan (cmd_patch_scan, the rescan after an install, the
    // periodic scan), made on the blocking pool; the wiring builds the rest of the scan's
    // platform provider beside it. None: `engine`.
    pkgmgr::EngineFactory scan_engine;
};

// Installs `kbs` (or, when empty, what the stored policy approves of the available
// updates): the number installed, or "patch scan failed: {}", "install_patches failed: {}",
// "install partial: ok={} failed=[…]". Blocking.
[[nodiscard]] tl::expected<std::uint32_t, std::string> run_linux_patch_install(
    const std::vector<std::string>& kbs, pkgmgr::LinuxPackageManager& engine,
    const std::filesystem::path& policy_file);

void register_handlers(rmm_agent_api::HandlerRegistry& registry, PatchCommandsConfig config);

}  // namespace rmm_patching
