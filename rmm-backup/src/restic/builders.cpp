#include "rmm_restic/builders.hpp"

#include <cctype>
#include <charconv>

namespace rmm_restic {

namespace backup {

Args backup_args(const config::BackupStartConfig& cfg, std::string_view job_id) {
    return backup_args(cfg, job_id, cfg.source_paths, {});
}

Args backup_args(const config::BackupStartConfig& cfg, std::string_view job_id,
                 const std::vector<std::string>& sources,
                 const std::vector<std::string>& blocked_excludes) {
    Args a{"-r", "", "backup"};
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
    a.emplace_back("--");
    for (const auto& s : sources) a.push_back(s);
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

namespace {
bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}
bool parse_u64(std::string_view s, std::uint64_t& out) {
    if (!all_digits(s)) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}
}  // namespace

bool valid_read_data_subset(std::string_view s) {
    if (s.empty()) return false;
    if (const auto slash = s.find('/'); slash != std::string_view::npos) {
        std::uint64_t n = 0;
        std::uint64_t t = 0;
        return parse_u64(s.substr(0, slash), n) && parse_u64(s.substr(slash + 1), t) && n >= 1 &&
               n <= t;
    }
    if (s.back() == '%') {
        std::string_view num = s.substr(0, s.size() - 1);
        const auto dot = num.find('.');
        std::string_view whole = num.substr(0, dot);
        if (!all_digits(whole)) return false;
        if (dot != std::string_view::npos && !all_digits(num.substr(dot + 1))) return false;
        const double v = std::stod(std::string(num));
        return v > 0.0 && v <= 100.0;
    }
    std::string_view num = s;
    const char last = static_cast<char>(std::toupper(static_cast<unsigned char>(s.back())));
    if (last == 'K' || last == 'M' || last == 'G' || last == 'T') num.remove_suffix(1);
    std::uint64_t v = 0;
    return parse_u64(num, v) && v > 0;
}

}  // namespace check

namespace list {

Args ls_args(std::string_view repository, std::string_view snapshot) {
    return Args{"-r", std::string(repository), "ls", "--json", "--", std::string(snapshot)};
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
