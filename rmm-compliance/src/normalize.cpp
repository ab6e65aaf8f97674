#include "rmm_compliance/normalize.hpp"

namespace rmm_compliance::normalize {

std::string_view to_text(FindingSeverity severity) noexcept {
    switch (severity) {
        case FindingSeverity::Critical:
            return "critical";
        case FindingSeverity::High:
            return "high";
        case FindingSeverity::Medium:
            return "medium";
        case FindingSeverity::Low:
            return "low";
        case FindingSeverity::Unknown:
            break;
    }
    return "unknown";
}

std::string_view to_text(FindingStatus status) noexcept {
    switch (status) {
        case FindingStatus::Fail:
            return "fail";
        case FindingStatus::Pass:
            return "pass";
        case FindingStatus::Warning:
            return "warning";
        case FindingStatus::Suggestion:
            return "suggestion";
        case FindingStatus::Error:
            return "error";
        case FindingStatus::NotApplicable:
            break;
    }
    return "notapplicable";
}

ScanSummary normalize_lynis(lynis::LynisReport report) {
    ScanSummary s;
    s.findings.reserve(report.findings.size());
    for (auto& f : report.findings) {
        ComplianceFinding c;
        if (f.is_suggestion) {
            c.severity = FindingSeverity::Low;
            c.status = FindingStatus::Suggestion;
            ++s.suggestions;
        } else {
            c.severity = FindingSeverity::High;
            c.status = FindingStatus::Warning;
            ++s.warnings;
        }
        c.id = std::move(f.test_id);
        c.title = std::move(f.message);
        c.remediation = f.solution.empty() ? std::move(f.details) : std::move(f.solution);
        s.findings.push_back(std::move(c));
    }
    s.total = static_cast<std::uint32_t>(s.findings.size());
    if (report.hardening_index) s.score = static_cast<double>(*report.hardening_index);
    return s;
}

}  // namespace rmm_compliance::normalize
