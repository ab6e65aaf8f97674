// The report file that lynis leaves: key=value lines, list entries with keys ending in "[]".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rmm_compliance::lynis {

struct LynisFinding {
    std::string test_id;
    std::string message;
    std::string details;
    std::string solution;
    bool is_suggestion = false;

    bool operator==(const LynisFinding&) const = default;
};

struct LynisReport {
    std::vector<LynisFinding> findings;  // file order
    std::optional<std::uint32_t> hardening_index;
};

// One optional part of a finding line, trimmed; "-" and a missing part give "".
std::string field(std::optional<std::string_view> part);

// The text after "warning[]=" / "suggestion[]=": "ID|message|details|solution|...".
// None when the test id is empty.
std::optional<LynisFinding> parse_finding(std::string_view rest, bool is_suggestion);

// Never fails: unknown and malformed lines are skipped.
LynisReport parse_lynis_report(std::string_view text);

}  // namespace rmm_compliance::lynis
