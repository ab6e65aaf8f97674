#include "rmm_patching/linux_types.hpp"

#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>

#include <rmm_base/fs.hpp>
#include <rmm_base/text.hpp>

#include "engine_util.hpp"

namespace rmm_patching::linux_types {

namespace {
int precedence(AptChannel c) {
    switch (c) {
        case AptChannel::Security:
            return 5;
        case AptChannel::Updates:
            return 4;
        case AptChannel::Backports:
            return 3;
        case AptChannel::Proposed:
            return 2;
        case AptChannel::Stable:
            return 1;
        case AptChannel::Other:
            return 0;
    }
    return 0;
}

AptChannel classify_part(std::string_view part) {
    const std::string p = rmm_base::text::to_lower_ascii(part);
    auto has = [&](std::string_view s) { return p.find(s) != std::string::npos; };
    if (has("-security") || has("security:")) return AptChannel::Security;
    if (has("-updates")) return AptChannel::Updates;
    if (has("-backports")) return AptChannel::Backports;
    if (has("-proposed")) return AptChannel::Proposed;
    for (std::string_view s :
         {"stable", "focal", "jammy", "noble", "bookworm", "bullseye", "buster", "bionic"})
        if (has(s)) return AptChannel::Stable;
    return AptChannel::Other;
}
}  // namespace

std::string_view display_name(AptChannel channel) noexcept {
    switch (channel) {
        case AptChannel::Stable:
            return "stable";
        case AptChannel::Security:
            return "security";
        case AptChannel::Updates:
            return "updates";
        case AptChannel::Backports:
            return "backports";
        case AptChannel::Proposed:
            return "proposed";
        case AptChannel::Other:
            return "other";
    }
    return "other";
}

AptChannel classify(std::string_view suite) {
    AptChannel result = AptChannel::Other;
    for (;;) {
        const std::size_t comma = suite.find(',');
        const AptChannel c = classify_part(suite.substr(0, comma));
        if (precedence(c) > precedence(result)) result = c;
        if (comma == std::string_view::npos) break;
        suite.remove_prefix(comma + 1);
    }
    return result;
}

std::string to_json(const AptBlocker& blocker) {
    using nlohmann::ordered_json;
    ordered_json j;
    auto opt = [](const auto& o) -> ordered_json { return o ? ordered_json(*o) : ordered_json(); };
    if (const auto* l = std::get_if<DpkgLocked>(&blocker)) {
        j["kind"] = "DpkgLocked";
        j["detail"] =
            ordered_json{{"holder_pid", opt(l->holder_pid)}, {"holder_comm", opt(l->holder_comm)}};
    } else if (const auto* c = std::get_if<CacheUpdateFailed>(&blocker)) {
        j["kind"] = "CacheUpdateFailed";
        j["detail"] =
            ordered_json{{"exit_code", c->exit_code}, {"stderr_snippet", c->stderr_snippet}};
    } else if (std::holds_alternative<DpkgNeedsConfigure>(blocker)) {
        j["kind"] = "DpkgNeedsConfigure";
    } else {
        const auto& o = std::get<Other>(blocker);
        j["kind"] = "Other";
        j["detail"] =
            ordered_json{{"exit_code", o.exit_code}, {"stderr_snippet", o.stderr_snippet}};
    }
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace rmm_patching::linux_types

namespace rmm_patching::linux_reboot {

std::vector<std::string> parse_pkgs(std::string_view text) {
    std::vector<std::string> out;
    for (auto line : detail::split_lines(text)) {
        const std::string_view t = rmm_base::text::trim(line);
        if (!t.empty()) out.emplace_back(t);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

RebootState probe_at(const std::filesystem::path& marker, const std::filesystem::path& list) {
    RebootState state;
    std::error_code ec;
    state.required = std::filesystem::exists(marker, ec) && !ec;
    auto text = rmm_base::fs::read_file(list, 16 * 1024 * 1024);
    if (text && rmm_base::text::is_utf8(*text)) state.pkgs = parse_pkgs(*text);
    return state;
}

}  // namespace rmm_patching::linux_reboot
