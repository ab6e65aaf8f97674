#include "rmm_platform_linux/service_units.hpp"

#include <filesystem>
#include <system_error>

#include <rmm_base/text.hpp>

#include "rmm_platform_linux/cmd_util.hpp"

namespace rmm_platform_linux::service_units {
namespace {

namespace cu = cmd_util;

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

template <class F>
void for_each_line(std::string_view text, F&& f) {
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        auto line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!f(line)) return;
        start = end + 1;
    }
}

std::string_view next_word(std::string_view& s) {
    std::size_t i = 0;
    while (i < s.size() && is_space(s[i])) ++i;
    std::size_t j = i;
    while (j < s.size() && !is_space(s[j])) ++j;
    auto w = s.substr(i, j - i);
    s.remove_prefix(j);
    return w;
}

class SystemctlUnits final : public SystemdUnits {
  public:
    explicit SystemctlUnits(HostContext host) : host_(std::move(host)) {}

    tl::expected<std::vector<UnitInfo>, std::string> list_loaded_active_units() override {
        cu::Command cmd("systemctl", {"list-units", "--type=service", "--state=active",
                                      "--no-legend", "--plain"});
        auto r = cu::run_bounded(host_.source(), cmd, cu::kProbeCap, cu::kSmallErrCap,
                                 host_.timing.probe_deadline);
        // No systemctl or no running service manager is the normal case on such hosts.
        if (!r || !r->status.success()) return std::vector<UnitInfo>{};
        std::vector<UnitInfo> units;
        for (auto& u : parse_unit_listing(rmm_base::text::to_utf8_lossy(r->stdout_bytes))) {
            units.push_back(std::move(u));
        }
        return units;
    }

  private:
    HostContext host_;
};

}  // namespace

std::shared_ptr<SystemdUnits> systemctl_units(HostContext host) {
    return std::make_shared<SystemctlUnits>(std::move(host));
}

tl::expected<std::shared_ptr<SystemdUnits>, std::string> connect_service_manager(
    const HostContext& host) {
    std::error_code ec;
    if (!std::filesystem::is_directory(host.path("/run/systemd/system"), ec)) {
        return tl::unexpected(std::string(
            "dbus transport: connect system bus: the service manager is not running on this host"));
    }
    return systemctl_units(host);
}

std::vector<UnitInfo> parse_unit_listing(std::string_view text) {
    std::vector<UnitInfo> out;
    for_each_line(text, [&](std::string_view line) {
        std::string_view rest = line;
        const auto name = next_word(rest);
        const auto load = next_word(rest);
        const auto active = next_word(rest);
        const auto sub = next_word(rest);
        (void)sub;
        if (name.empty() || active.empty()) return true;
        // Only loaded and active units belong to the listing.
        if (load != "loaded" || active != "active") return true;
        UnitInfo u;
        u.name = std::string(name);
        u.active_state = std::string(active);
        u.description = std::string(rmm_base::text::trim_ascii(rest));
        out.push_back(std::move(u));
        return true;
    });
    return out;
}

}  // namespace rmm_platform_linux::service_units
