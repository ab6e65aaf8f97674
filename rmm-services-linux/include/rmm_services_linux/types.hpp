// The systemd client's records: one unit's state, the unit-list filter and the error.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace rmm_services_linux {

// One unit's state, texts exactly as systemd gives them.
struct UnitState {
    std::string name;  // list: the listed name; status: the unit's "Id" (primary name)
    std::string load_state;
    std::string active_state;
    std::string sub_state;
    std::optional<std::string> unit_file_state;  // never set by list_units
    std::optional<std::string> description;      // always set by list_units
    bool operator==(const UnitState&) const = default;
};

// What list_units keeps; an absent criterion keeps everything.
struct UnitFilter {
    // Names matched with or without ".service"; a present empty list keeps nothing.
    std::optional<std::vector<std::string>> names;
    std::optional<std::string> active_state;  // byte-equal
    std::optional<std::string> load_state;    // byte-equal
};

struct ServiceError {
    enum class Kind { Dbus, UnitNotFound, CallFailed, NotAllowed, Timeout };
    Kind kind = Kind::Dbus;
    std::string text;

    // "dbus transport: {}", "unit not found: {}", "systemd call failed: {}",
    // "service not allowed: {}", "operation timed out: {}".
    [[nodiscard]] std::string to_string() const;
};

// Whether a filter keeps a listed unit (name, load state, active state).
[[nodiscard]] bool filter_keeps(const UnitFilter& filter, const std::string& name,
                                const std::string& load_state, const std::string& active_state);

// The error of a failed unit call, from its display text: "NoSuchUnit" or "does not exist"
// → UnitNotFound(unit); "Operation timed out" → Timeout("{method} {unit}"); else
// CallFailed("{method} {unit}: {text}").
[[nodiscard]] ServiceError map_systemd_error(const std::string& method, const std::string& unit,
                                             const std::string& error_text);

}  // namespace rmm_services_linux
