#include "rmm_restic/builders.hpp"

namespace rmm_restic {

namespace backup {

Args backup_args(const config::BackupStartConfig& cfg, std::string_view job_id) {
    return backup_args(cfg, job_id, cfg.source_paths, {});
}

Args backup_args(const config::BackupStartConfig& cfg, std::string_view job_id,
                 const std::vector<std::string>& sources,
                 const std::vector<std::string>& blocked_excludes) {
    Args a{"-r", "", "backup"};
    for (const auto& s : sources) a.push_back(s);
    for (const auto& p : cfg.exclude_patterns) {
        a.emplace_back("--exclude");
        a.push_back(p);
    }
    for (const auto& p : blocked_excludes) {
        a.emplace_back("--exclude");
        a.push_back(p);
    }
    a.emplace_back("--json");
    a.emplace_back("--tag");
    a.push_back("jobId=" + std::string(job_id));
    return a;
}

}  // namespace backup

namespace db {

Args stdin_backup_args(std::string_view repository, std::string_view file_name,
                       std::string_view job_id) {
    return Args{"-r",
                std::string(repository),
                "backup",
                "--stdin",
                "--stdin-filename",
                std::string(file_name),
                "--json",
                "--tag",
                "jobId=" + std::string(job_id)};
}

}  // namespace db

namespace check {

Args check_args(std::string_view repository, const std::optional<std::string>& read_data_subset) {
    Args a{"-r", std::string(repository), "check"};
    if (read_data_subset && !read_data_subset->empty()) {
        a.emplace_back("--read-data-subset");
        a.push_back(*read_data_subset);
    }
    return a;
}

Args repo_probe_args(std::string_view repository) {
    return Args{"-r", std::string(repository), "cat", "config"};
}

}  // namespace check

namespace list {

Args ls_args(std::string_view repository, std::string_view snapshot) {
    return Args{"-r", std::string(repository), "ls", std::string(snapshot), "--json"};
}

}  // namespace list

namespace forget {

tl::expected<Args, std::string> forget_args(const config::RetentionPolicy& policy,
                                            std::string_view repository) {
    Args a{"-r", std::string(repository), "forget"};
    const auto refuse = [&] {
        return tl::unexpected("retention policy has no positive keep value (mode=" + policy.mode +
                              ") — refusing to prune (would delete ALL snapshots)");
    };
    if (policy.mode == "simple") {
        if (!policy.days || *policy.days == 0) return refuse();
        a.emplace_back("--keep-within");
        a.push_back(std::to_string(*policy.days) + "d");
    } else {
        bool any = false;
        const auto keep = [&](const char* flag, const std::optional<std::uint32_t>& v) {
            if (v && *v > 0) {
                a.emplace_back(flag);
                a.push_back(std::to_string(*v));
                any = true;
            }
        };
        keep("--keep-daily", policy.daily);
        keep("--keep-weekly", policy.weekly);
        keep("--keep-monthly", policy.monthly);
        keep("--keep-yearly", policy.yearly);
        if (!any) return refuse();
    }
    a.emplace_back("--keep-last");
    a.emplace_back("1");
    a.emplace_back("--prune");
    return a;
}

}  // namespace forget

}  // namespace rmm_restic
