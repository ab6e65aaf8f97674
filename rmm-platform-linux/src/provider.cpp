#include "rmm_platform_linux/provider.hpp"

#include <variant>

#include <rmm_base/log.hpp>

namespace rmm_platform_linux::provider {

namespace log = rmm_base::log;

bool probe_rsync(const HostContext& ctx) {
    // The records of the backup engine, under its target.
    constexpr std::string_view kTarget = "rmm_backup::engine";
    auto ran = ctx.source().run(cmd_util::Command("rsync", {"--version"}), cmd_util::kSmallErrCap,
                                cmd_util::kSmallErrCap, cmd_util::kDeadline);
    if (!ran) {
        // The system's own error text for a run that could not start.
        std::string why = ran.error().to_string();
        if (auto source = ran.error().source())
            if (const auto* io = std::get_if<rmm_common::error::IoError>(&*source))
                why = io->to_string();
        log::debug("rmm_backup::rsync", "rsync probe failed: " + why, {});
    }
    const bool present = ran && ran->status.success();
    if (present)
        log::debug(kTarget, "BackupEngine ready (rsync present)", {});
    else
        log::warn(kTarget, "rsync binary not found on PATH — file/folder backups will fail", {});
    return present;
}

LinuxPlatformProvider::LinuxPlatformProvider(HostContext ctx, metrics::SnapshotContents contents)
    : ctx_(std::move(ctx)),
      rsync_present_(probe_rsync(ctx_)),
      metrics_(std::make_unique<metrics::LinuxMetrics>(ctx_, contents)),
      network_(ctx_),
      processes_(ctx_),
      software_(ctx_) {}

}  // namespace rmm_platform_linux::provider
