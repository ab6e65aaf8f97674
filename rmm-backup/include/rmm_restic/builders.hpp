// Argument lists of every restic invocation. No positional argument can begin with "-":
// sources reach them as canonical absolute paths, a snapshot reference beginning with "-"
// is refused by the commands, and the listing names "latest". The runner puts
// "--password-file" and its file in front of each list.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "rmm_restic/config.hpp"

namespace rmm_restic {

using Args = std::vector<std::string>;

namespace backup {
// "-r", "" (the repository, filled in by the run), "backup", the sources as given,
// "--exclude" pairs, "--json", "--tag", "jobId={}".
Args backup_args(const config::BackupStartConfig& cfg, std::string_view job_id);
// The same with the sources in place: `sources` are the paths given to restic (canonical),
// `blocked_excludes` further "--exclude" patterns (blocked prefixes below a source).
Args backup_args(const config::BackupStartConfig& cfg, std::string_view job_id,
                 const std::vector<std::string>& sources,
                 const std::vector<std::string>& blocked_excludes);
}  // namespace backup

namespace db {
// "-r", repository, "backup", "--stdin", "--stdin-filename", name, "--json", "--tag",
// "jobId={}".
Args stdin_backup_args(std::string_view repository, std::string_view file_name,
                       std::string_view job_id);
}  // namespace db

namespace check {
Args check_args(std::string_view repository, const std::optional<std::string>& read_data_subset);
// "-r", repository, "cat", "config".
Args repo_probe_args(std::string_view repository);
}  // namespace check

namespace list {
// "-r", repository, "ls", snapshot, "--json".
Args ls_args(std::string_view repository, std::string_view snapshot);
}  // namespace list

namespace forget {
// The list, or the refusal text for a policy that keeps nothing.
[[nodiscard]] tl::expected<Args, std::string> forget_args(const config::RetentionPolicy& policy,
                                                          std::string_view repository);
}  // namespace forget

}  // namespace rmm_restic
