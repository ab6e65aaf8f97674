#include "rmm_patching/linux_apt.hpp"

#include <charconv>

#include <re2/re2.h>

#include <rmm_base/text.hpp>

namespace rmm_patching::linux_apt {

namespace {
const RE2& pid_re() {
    static const RE2 re(R"(held by process (\d+))");
    return re;
}
const RE2& comm_re() {
    static const RE2 re(R"(held by process \d+ \(([^)]+)\))");
    return re;
}
}  // namespace

std::string truncate_snippet(std::string_view text) {
    if (text.size() <= 500) return std::string(text);
    std::size_t i = 0;
    std::size_t chars = 0;
    while (i < text.size() && chars < 500) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t len = c < 0x80           ? 1
                          : (c >> 5) == 0x6  ? 2
                          : (c >> 4) == 0xE  ? 3
                          : (c >> 3) == 0x1E ? 4
                                             : 1;
        i = std::min(text.size(), i + len);
        ++chars;
    }
    return std::string(text.substr(0, i)) + "\u2026";
}

void fill_lock_holder(linux_types::DpkgLocked& locked, std::string_view text) {
    const re2::StringPiece input(text.data(), text.size());
    std::string pid;
    if (!locked.holder_pid && RE2::PartialMatch(input, pid_re(), &pid)) {
        std::int32_t v = 0;
        auto [p, ec] = std::from_chars(pid.data(), pid.data() + pid.size(), v);
        if (ec == std::errc() && p == pid.data() + pid.size()) locked.holder_pid = v;
    }
    std::string comm;
    if (!locked.holder_comm && RE2::PartialMatch(input, comm_re(), &comm))
        locked.holder_comm = comm;
}

linux_types::AptBlocker classify_apt_failure(std::int32_t exit_code, std::string_view err) {
    const std::string lower = rmm_base::text::to_lower_ascii(err);
    auto has = [&](std::string_view s) { return lower.find(s) != std::string::npos; };
    if (has("could not get lock") || has("waiting for cache lock") ||
        has("unable to acquire the dpkg frontend lock") ||
        has("resource temporarily unavailable")) {
        linux_types::DpkgLocked locked;
        fill_lock_holder(locked, err);
        return locked;
    }
    if (has("dpkg was interrupted") || has("dpkg --configure -a"))
        return linux_types::DpkgNeedsConfigure{};
    if (has("could not resolve") || has("failed to fetch") || has("clearsigned file isn't valid"))
        return linux_types::CacheUpdateFailed{exit_code, truncate_snippet(err)};
    return linux_types::Other{exit_code, truncate_snippet(err)};
}

}  // namespace rmm_patching::linux_apt
