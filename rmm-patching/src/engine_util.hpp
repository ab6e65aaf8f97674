// Helpers shared by the patch engines (private to the component).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include <rmm_base/process.hpp>
#include <rmm_common/error.hpp>

#include "rmm_patching/linux_types.hpp"

namespace rmm_patching::detail {

// The base environment of the engine's children with `vars` set.
std::vector<std::string> child_env(
    const linux_types::EngineConfig& config,
    std::initializer_list<std::pair<std::string_view, std::string_view>> vars);

// Runs to completion without a deadline (the package manager bounds its own waits).
tl::expected<rmm_base::process::RunOutput, rmm_base::process::Error> run(
    std::string program, std::vector<std::string> args, std::vector<std::string> env);

rmm_common::error::RmmError spawn_error(const rmm_base::process::Error& e);

std::int32_t exit_code_of(const rmm_base::process::ExitStatus& status);

// Lines split at "\n", a "\r" before it dropped.
std::vector<std::string_view> split_lines(std::string_view text);
std::vector<std::string_view> split_ws(std::string_view text);

// Trimmed; more than 400 bytes: the first 400 characters and "…".
std::string snippet400(std::string_view text);

// The names every engine accepts: 1 to 199 bytes, a letter or digit first, then letters,
// digits and `extra`.
bool valid_package_name(std::string_view name, std::string_view extra);

// `rpm -q --qf %{VERSION}-%{RELEASE} <name>`.
std::optional<std::string> rpm_version(const linux_types::EngineConfig& config,
                                       const std::string& name);

}  // namespace rmm_patching::detail
