#include "rmm_compliance/lynis.hpp"

#include <rmm_base/text.hpp>

namespace rmm_compliance::lynis {

std::string field(std::optional<std::string_view> part) {
    if (!part) return {};
    const std::string_view t = rmm_base::text::trim(*part);
    if (t == "-") return {};
    return std::string(t);
}

std::optional<LynisFinding> parse_finding(std::string_view rest, bool is_suggestion) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t bar = rest.find('|', start);
        if (bar == std::string_view::npos) {
            parts.push_back(rest.substr(start));
            break;
        }
        parts.push_back(rest.substr(start, bar - start));
        start = bar + 1;
    }
    auto part = [&](std::size_t i) -> std::optional<std::string_view> {
        if (i < parts.size()) return parts[i];
        return std::nullopt;
    };
    LynisFinding f;
    f.test_id = std::string(rmm_base::text::trim(parts[0]));
    if (f.test_id.empty()) return std::nullopt;
    f.message = field(part(1));
    f.details = field(part(2));
    f.solution = field(part(3));
    f.is_suggestion = is_suggestion;
    return f;
}

namespace {

std::optional<std::uint32_t> parse_index(std::string_view text) {
    std::string_view t = rmm_base::text::trim(text);
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        if (v > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

}  // namespace

LynisReport parse_lynis_report(std::string_view text) {
    LynisReport report;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::string_view line =
            nl == std::string_view::npos ? text.substr(pos) : text.substr(pos, nl - pos);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = rmm_base::text::trim(line);
        if (rmm_base::text::char_count(line) < 10) continue;
        constexpr std::string_view kSuggestion = "suggestion[]=";
        constexpr std::string_view kWarning = "warning[]=";
        constexpr std::string_view kIndex = "hardening_index=";
        if (line.starts_with(kSuggestion)) {
            if (auto f = parse_finding(line.substr(kSuggestion.size()), true))
                report.findings.push_back(std::move(*f));
        } else if (line.starts_with(kWarning)) {
            if (auto f = parse_finding(line.substr(kWarning.size()), false))
                report.findings.push_back(std::move(*f));
        } else if (line.starts_with(kIndex)) {
            report.hardening_index = parse_index(line.substr(kIndex.size()));
        }
    }
    return report;
}

}  // namespace rmm_compliance::lynis
