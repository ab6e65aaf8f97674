// One file backup run: the arguments, the line handler over restic's JSON output, and the
// judgement of the outcome.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "rmm_base/rt/sync.hpp"
#include "rmm_restic/config.hpp"
#include "rmm_restic/ndjson.hpp"
#include "rmm_restic/process.hpp"
#include "rmm_restic/repo.hpp"

namespace rmm_restic::backup {

struct BackupOutcome {
    std::string snapshot_id;
    std::string message;
    std::uint64_t bytes_processed = 0;
    std::uint32_t files_processed = 0;
    std::uint32_t duration_seconds = 0;
    bool ok = false;
};

// What the line handler of a backup run keeps.
struct LineState {
    std::optional<ndjson::SummaryMsg> summary;
    std::string last_error;
    std::function<void(const ndjson::StatusMsg&)> on_progress;

    void ingest(std::string_view line);
};

BackupOutcome judge(int exit_code, const std::string& stderr_tail, const LineState& state);

// Runs the backup of `sources` (the canonical source paths) with `extra_excludes` added
// after the job's own patterns.
boost::asio::awaitable<BackupOutcome> run_backup(process::ResticRunner& runner,
                                                 const config::BackupStartConfig& cfg,
                                                 const repo::ResticRepo& repo, std::string job_id,
                                                 std::string password,
                                                 std::vector<std::string> sources,
                                                 std::vector<std::string> extra_excludes,
                                                 rmm_base::rt::CancellationToken cancel);

}  // namespace rmm_restic::backup
