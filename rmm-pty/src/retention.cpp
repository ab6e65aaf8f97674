#include "rmm_pty/retention.hpp"

namespace rmm_pty {

rmm_base::disk_retention::Rule transcripts_retention_rule(const std::filesystem::path& root,
                                                          const rmm_base::TimeSource* time) {
    return rmm_base::disk_retention::old_files_rule(
        {.name = "transcripts",
         .dirs = {root, root / "terminals", root / "scripts"},
         .extensions = {"jsonl", "cast"},
         .retention_days = kTranscriptRetentionDays,
         .pruned_event = "disk_retention.transcripts.pruned",
         .time = time});
}

}  // namespace rmm_pty
