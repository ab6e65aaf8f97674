// The duplicate agent-package clean-up as a service of the daemon: `start` runs the
// clean-up once and returns when it is done, then leaves a second run waiting `delay`
// (90 s in production). `stop` cancels the second run if it has not happened yet and waits
// for it at most `grace`. The clean-up's outcome is only logged; `start` always succeeds.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <rmm_agent_api/service.hpp>
#include <rmm_base/rt/runtime.hpp>
#include <rmm_base/rt/task.hpp>

#include "rmm_self_update/rpm.hpp"

namespace rmm_self_update {

struct CleanupOptions {
    // The executable passes its build version.
    std::string running_version;
    std::chrono::milliseconds delay = std::chrono::seconds(90);
    rpm::CollapseOptions collapse;
};

class DuplicateCleanupService final : public rmm_agent_api::Service {
  public:
    DuplicateCleanupService(rmm_base::rt::Executor ex, CleanupOptions options);

    [[nodiscard]] std::string_view name() const override { return "duplicate_package_cleanup"; }
    boost::asio::awaitable<tl::expected<void, std::string>> start() override;
    boost::asio::awaitable<void> stop(std::chrono::milliseconds grace) override;

  private:
    rmm_base::rt::Executor ex_;
    CleanupOptions options_;
    rmm_base::rt::TaskHandle<void> delayed_;
};

}  // namespace rmm_self_update
