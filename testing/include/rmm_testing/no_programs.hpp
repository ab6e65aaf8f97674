// A command source that starts no program: every run fails as "not found".
#pragma once

#include <chrono>
#include <cstddef>

#include <rmm_common/error.hpp>
#include <rmm_platform_linux/cmd_util.hpp>

struct NoPrograms final : rmm_platform_linux::cmd_util::CommandSource {
    tl::expected<rmm_platform_linux::cmd_util::BoundedOutput, rmm_common::error::RmmError> run(
        const rmm_platform_linux::cmd_util::Command& c, std::size_t, std::size_t,
        std::chrono::milliseconds) override {
        return tl::unexpected(rmm_common::error::RmmError::command_failed(c.program, "not found"));
    }
};
