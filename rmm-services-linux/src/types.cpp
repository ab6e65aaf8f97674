#include "rmm_services_linux/types.hpp"

#include <string_view>

namespace rmm_services_linux {
namespace {

std::string_view short_name(std::string_view n) {
    constexpr std::string_view kSuffix = ".service";
    if (n.ends_with(kSuffix)) n.remove_suffix(kSuffix.size());
    return n;
}

}  // namespace

std::string ServiceError::to_string() const {
    switch (kind) {
        case Kind::Dbus:
            return "dbus transport: " + text;
        case Kind::UnitNotFound:
            return "unit not found: " + text;
        case Kind::CallFailed:
            return "systemd call failed: " + text;
        case Kind::NotAllowed:
            return "service not allowed: " + text;
        case Kind::Timeout:
            return "operation timed out: " + text;
    }
    return text;
}

bool filter_keeps(const UnitFilter& filter, const std::string& name, const std::string& load_state,
                  const std::string& active_state) {
    if (filter.active_state && *filter.active_state != active_state) return false;
    if (filter.load_state && *filter.load_state != load_state) return false;
    if (filter.names) {
        const auto unit_short = short_name(name);
        for (const auto& entry : *filter.names) {
            if (short_name(entry) == unit_short || entry == name) return true;
        }
        return false;
    }
    return true;
}

ServiceError map_systemd_error(const std::string& method, const std::string& unit,
                               const std::string& error_text) {
    if (error_text.find("NoSuchUnit") != std::string::npos ||
        error_text.find("does not exist") != std::string::npos) {
        return {ServiceError::Kind::UnitNotFound, unit};
    }
    if (error_text.find("Operation timed out") != std::string::npos) {
        return {ServiceError::Kind::Timeout, method + " " + unit};
    }
    return {ServiceError::Kind::CallFailed, method + " " + unit + ": " + error_text};
}

}  // namespace rmm_services_linux
