#include "rmm_restic/backup.hpp"

#include "rmm_base/json.hpp"

namespace rmm_restic::backup {

void LineState::ingest(std::string_view line) {
    auto msg = ndjson::parse_line(line);
    if (!msg) return;
    if (auto* s = std::get_if<ndjson::StatusMsg>(&*msg)) {
        if (on_progress) on_progress(*s);
    } else if (auto* sum = std::get_if<ndjson::SummaryMsg>(&*msg)) {
        summary = std::move(*sum);
    } else if (auto* err = std::get_if<ndjson::ErrorMsg>(&*msg)) {
        last_error = rmm_base::json::dump(err->error);
    }
}

BackupOutcome judge(int exit_code, const std::string& stderr_tail, const LineState& state) {
    BackupOutcome o;
    if ((exit_code == 0 || exit_code == 3) && state.summary) {
        const auto& s = *state.summary;
        if (s.total_files_processed == 0) {
            o.message = "empty snapshot — 0 files were backed up (check source paths / excludes)";
            return o;
        }
        o.ok = true;
        if (exit_code == 3) o.message = "partial: some source files were unreadable";
        o.snapshot_id = s.snapshot_id;
        o.bytes_processed = s.total_bytes_processed;
        o.files_processed = s.total_files_processed;
        o.duration_seconds = ndjson::whole_seconds(s.total_duration);
        return o;
    }
    o.message = !state.last_error.empty()
                    ? state.last_error
                    : "restic exit " + std::to_string(exit_code) + ": " + stderr_tail;
    return o;
}

boost::asio::awaitable<BackupOutcome> run_backup(process::ResticRunner& runner,
                                                 const config::BackupStartConfig& cfg,
                                                 const repo::ResticRepo& repo, std::string job_id,
                                                 std::string password,
                                                 std::vector<std::string> sources,
                                                 std::vector<std::string> extra_excludes,
                                                 rmm_base::rt::CancellationToken cancel) {
    Args args = backup_args(cfg, job_id, sources, extra_excludes);
    args[1] = repo.repository;
    LineState state;
    process::LineHandler on_line = [&state](const std::string& line) { state.ingest(line); };
    auto op = runner.run(std::move(args), repo.env, std::move(password), on_line, cancel);
    process::RunOutcome out = co_await std::move(op);
    co_return judge(out.exit_code, out.stderr_tail, state);
}

}  // namespace rmm_restic::backup
