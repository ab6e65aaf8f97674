#include "rmm_self_update/auto_update/decisions.hpp"

#include <charconv>
#include <string>
#include <vector>

#include <rmm_base/log.hpp>
#include <rmm_base/log_budget.hpp>
#include <rmm_base/text.hpp>

namespace rmm_self_update::auto_update {

namespace {
namespace log = rmm_base::log;
constexpr std::string_view kTarget = "veltrane_agent_server::auto_update";

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string_view> pre;
    std::vector<std::string_view> build;
};

bool numeric(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}
bool ident_ok(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              c == '-'))
            return false;
    return true;
}
std::optional<std::uint64_t> number(std::string_view s) {
    if (!numeric(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}
std::vector<std::string_view> split(std::string_view s, char c) {
    std::vector<std::string_view> out;
    for (;;) {
        const std::size_t i = s.find(c);
        out.push_back(s.substr(0, i));
        if (i == std::string_view::npos) break;
        s.remove_prefix(i + 1);
    }
    return out;
}
std::optional<SemVer> parse(std::string_view text) {
    text = rmm_base::text::trim(text);
    SemVer v;
    if (const std::size_t plus = text.find('+'); plus != std::string_view::npos) {
        v.build = split(text.substr(plus + 1), '.');
        for (auto id : v.build)
            if (!ident_ok(id)) return std::nullopt;
        text = text.substr(0, plus);
    }
    if (const std::size_t dash = text.find('-'); dash != std::string_view::npos) {
        v.pre = split(text.substr(dash + 1), '.');
        for (auto id : v.pre)
            if (!ident_ok(id) || (numeric(id) && id.size() > 1 && id[0] == '0'))
                return std::nullopt;
        text = text.substr(0, dash);
    }
    const auto core = split(text, '.');
    if (core.size() != 3) return std::nullopt;
    auto a = number(core[0]), b = number(core[1]), c = number(core[2]);
    if (!a || !b || !c) return std::nullopt;
    v.major = *a;
    v.minor = *b;
    v.patch = *c;
    return v;
}
// <0, 0, >0 by identifier precedence (numeric below alphanumeric).
int cmp_ident(std::string_view x, std::string_view y) {
    const bool nx = numeric(x), ny = numeric(y);
    if (nx && ny) {
        if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
        return x.compare(y) < 0 ? -1 : (x == y ? 0 : 1);
    }
    if (nx != ny) return nx ? -1 : 1;
    return x.compare(y) < 0 ? -1 : (x == y ? 0 : 1);
}
int cmp_list(const std::vector<std::string_view>& x, const std::vector<std::string_view>& y) {
    for (std::size_t i = 0; i < x.size() && i < y.size(); ++i)
        if (int c = cmp_ident(x[i], y[i]); c != 0) return c;
    if (x.size() == y.size()) return 0;
    return x.size() < y.size() ? -1 : 1;
}
int compare(const SemVer& x, const SemVer& y) {
    if (x.major != y.major) return x.major < y.major ? -1 : 1;
    if (x.minor != y.minor) return x.minor < y.minor ? -1 : 1;
    if (x.patch != y.patch) return x.patch < y.patch ? -1 : 1;
    if (x.pre.empty() != y.pre.empty()) return x.pre.empty() ? 1 : -1;
    if (int c = cmp_list(x.pre, y.pre); c != 0) return c;
    return cmp_list(x.build, y.build);
}

// Told for each offer the server sends (one per heartbeat answer): a few a minute at most,
// then one record with the count left out.
void downgrade_rejected(std::string_view target, std::string_view current) {
    static constexpr std::string_view kEvent = "auto_update.downgrade_rejected";
    static auto* const records = new log::RecordBudget(std::string(kTarget));  // lives on
    if (!records->admit(log::Level::Warn, kEvent)) return;
    log::warn(kTarget, "", {{"event", kEvent}, {"target", target}, {"current", current}});
}
}  // namespace

bool version_is_newer(std::string_view candidate, std::string_view current) {
    const auto a = parse(candidate);
    const auto b = parse(current);
    if (!a || !b) return false;
    return compare(*a, *b) > 0;
}

std::optional<UpdatePlan> should_attempt_update(const nlohmann::json& offer,
                                                std::string_view current, MonoTime now,
                                                const std::optional<BackoffEntry>& backoff) {
    if (!offer.is_object()) return std::nullopt;
    const auto use_apt = offer.find("useApt");
    if (use_apt == offer.end() || !use_apt->is_boolean() || !use_apt->get<bool>())
        return std::nullopt;
    const auto latest = offer.find("latestVersion");
    if (latest == offer.end() || !latest->is_string()) return std::nullopt;
    // Used as received: the newer-than test trims it, everything else sees it unchanged.
    const std::string& target = latest->get_ref<const std::string&>();
    if (target == current) return std::nullopt;
    if (!version_is_newer(target, current)) {
        downgrade_rejected(target, current);
        return std::nullopt;
    }
    if (backoff && backoff->version == target && now < backoff->until) return std::nullopt;
    std::string package(kDefaultPackage);
    if (const auto p = offer.find("packageName"); p != offer.end() && p->is_string())
        package = p->get<std::string>();
    return UpdatePlan{target, package};
}

bool should_dispatch_update(std::string_view target, std::string_view current, MonoTime now,
                            const std::optional<BackoffEntry>& backoff) {
    if (target.empty() || target == current) return false;
    if (!version_is_newer(target, current)) {
        downgrade_rejected(target, current);
        return false;
    }
    return !(backoff && backoff->version == target && now < backoff->until);
}

std::chrono::seconds backoff_delay(std::uint32_t attempts) {
    switch (attempts) {
        case 0:
        case 1:
            return std::chrono::seconds(60);
        case 2:
            return std::chrono::seconds(300);
        case 3:
            return std::chrono::seconds(900);
        default:
            return std::chrono::seconds(3600);
    }
}

BackoffEntry record_failure(std::optional<BackoffEntry>& backoff, const std::string& version,
                            MonoTime now) {
    const std::uint32_t n = backoff && backoff->version == version ? backoff->attempts + 1 : 1;
    backoff = BackoffEntry{version, now + backoff_delay(n), n};
    return *backoff;
}

}  // namespace rmm_self_update::auto_update
