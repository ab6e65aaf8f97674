// Helpers shared by the patch engines (private to the component).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include <rmm_base/process.hpp>
#include <rmm_common/error.hpp>

#include "rmm_patching/linux_types.hpp"
#include "rmm_patching/patch_types.hpp"

namespace rmm_patching::detail {

// The base environment of the engine's children with `vars` set.
std::vector<std::string> child_env(
    const linux_types::EngineConfig& config,
    std::initializer_list<std::pair<std::string_view, std::string_view>> vars);

// Runs to completion without a deadline (the package manager bounds its own waits), its
// output collected whole.
tl::expected<rmm_base::process::RunOutput, rmm_base::process::Error> run(
    std::string program, std::vector<std::string> args, std::vector<std::string> env);

rmm_common::error::RmmError spawn_error(const rmm_base::process::Error& e);

std::int32_t exit_code_of(const rmm_base::process::ExitStatus& status);

// Lines split at "\n", a "\r" before it dropped.
std::vector<std::string_view> split_lines(std::string_view text);
std::vector<std::string_view> split_ws(std::string_view text);

// Trimmed; more than 400 bytes: the first 400 characters and "…".
std::string snippet400(std::string_view text);

// The names every engine accepts: 1 to 199 bytes, not beginning with "-", made of letters,
// digits and `extra`.
bool valid_package_name(std::string_view name, std::string_view extra);

// `rpm -q --qf %{VERSION}-%{RELEASE} <name>`.
std::optional<std::string> rpm_version(const linux_types::EngineConfig& config,
                                       const std::string& name);

// What differs between the install runs of the rpm-family engines (dnf or yum, zypper).
struct RpmInstallRun {
    // What the error of a refused name names ("dnf upgrade", "zypper update").
    std::string_view refusal;
    std::string program;
    // The arguments before the names.
    std::vector<std::string> args;
    // Whether the run's exit code means the manager completed.
    std::function<bool(std::int32_t code)> completed;
    // Texts of the standard error (lower case) that mean the manager's lock is held, and the
    // prefix of the error every name then gets ("dnf lock held: ").
    std::vector<std::string_view> lock_texts;
    std::string_view lock_error;
    // Whether the host waits for a reboot (asked after the run).
    std::function<bool()> reboot_pending;
    // Whether every name needs a reboot, from the exit code and the pending state.
    std::function<bool(std::int32_t code, bool pending)> reboot_all;
};

// One install run of an rpm-family engine: every name checked before anything runs (a
// refused one ends it: "Invalid package name: {}"), the installed versions read before and
// after, the manager run with LC_ALL=C, and the outcome turned into one result per name.
// An empty list runs nothing.
tl::expected<std::vector<rmm_common::types::patches::PatchInstallResult>,
             rmm_common::error::RmmError>
rpm_install(const linux_types::EngineConfig& config, const std::vector<std::string>& names,
            const RpmInstallRun& run);

}  // namespace rmm_patching::detail
