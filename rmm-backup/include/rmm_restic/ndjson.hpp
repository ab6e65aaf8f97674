// restic's line-per-message JSON output: backup status and summary lines, error lines,
// restore progress, and listing nodes. Lenient: a line that is not a readable record
// yields nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace rmm_restic {

namespace ndjson {

struct StatusMsg {
    double percent_done = 0;
    std::uint32_t total_files = 0;
    std::uint32_t files_done = 0;
    std::uint64_t total_bytes = 0;
    std::uint64_t bytes_done = 0;
    std::vector<std::string> current_files;
};

struct SummaryMsg {
    std::uint32_t total_files_processed = 0;
    std::uint64_t total_bytes_processed = 0;
    double total_duration = 0;
    std::string snapshot_id;
};

struct ErrorMsg {
    nlohmann::json error;  // null when absent
};

struct RestoreSummaryMsg {
    std::uint32_t total_files = 0;
    std::uint32_t files_restored = 0;
    std::uint64_t total_bytes = 0;
    std::uint64_t bytes_restored = 0;
};

struct Other {};

using ResticMsg = std::variant<StatusMsg, SummaryMsg, ErrorMsg, Other>;

std::optional<ResticMsg> parse_line(std::string_view line);
std::optional<RestoreSummaryMsg> parse_restore_line(std::string_view line);

// total_duration limited to 0..4294967295 and cut to whole seconds.
std::uint32_t whole_seconds(double seconds);

}  // namespace ndjson

namespace list {

struct LsEntry {
    std::string path;
    std::string node_type;
    std::string mtime;
    std::uint64_t size = 0;
};

std::optional<LsEntry> parse_ls_line(std::string_view line);

}  // namespace list

}  // namespace rmm_restic
