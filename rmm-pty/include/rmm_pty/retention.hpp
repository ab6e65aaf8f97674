// The terminals' rule of the disk-retention sweep: the transcripts and recordings under the
// transcripts root.
#pragma once

#include <cstdint>
#include <filesystem>

#include <rmm_base/disk_retention.hpp>

namespace rmm_pty {

inline constexpr std::uint64_t kTranscriptRetentionDays = 30;

// "transcripts": script transcripts (*.jsonl) and terminal recordings (*.cast) more than 30
// days old (by `time`'s wall clock) directly inside `root`, root/terminals and root/scripts,
// one "disk_retention.transcripts.pruned" record for a pass that removed any.
[[nodiscard]] rmm_base::disk_retention::Rule transcripts_retention_rule(
    const std::filesystem::path& root, const rmm_base::TimeSource* time = &rmm_base::system_time());

}  // namespace rmm_pty
