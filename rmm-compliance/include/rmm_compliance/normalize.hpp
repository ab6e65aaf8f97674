// The scanner-neutral summary of a lynis report: findings with severity and status, counts
// and the hardening index as the score. No letter grade is derived.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rmm_compliance/lynis.hpp"

namespace rmm_compliance::normalize {

enum class FindingSeverity : std::uint8_t { Critical, High, Medium, Low, Unknown };
enum class FindingStatus : std::uint8_t { Fail, Pass, Warning, Suggestion, Error, NotApplicable };

std::string_view to_text(FindingSeverity severity) noexcept;
std::string_view to_text(FindingStatus status) noexcept;

struct ComplianceFinding {
    std::string id;
    std::string title;
    std::string remediation;
    std::string evidence = "{}";
    FindingSeverity severity = FindingSeverity::Unknown;
    FindingStatus status = FindingStatus::Suggestion;

    bool operator==(const ComplianceFinding&) const = default;
};

struct ScanSummary {
    std::optional<double> score;
    std::string benchmark = "lynis";
    std::vector<ComplianceFinding> findings;
    std::uint32_t total = 0;
    std::uint32_t warnings = 0;
    std::uint32_t suggestions = 0;
};

ScanSummary normalize_lynis(lynis::LynisReport report);

}  // namespace rmm_compliance::normalize
