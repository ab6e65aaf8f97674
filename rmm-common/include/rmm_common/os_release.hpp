// The operating-system identification file (os-release): the one parser every reader of the
// agent uses. Each reader says how it takes keys and quotes; the assignments are the same.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rmm_common::os_release {

// The assignments the agent reads; a key that does not occur is absent, one assigned an
// empty value is present and empty.
struct OsRelease {
    std::optional<std::string> id;
    std::optional<std::string> version_id;
    std::optional<std::string> pretty_name;
    std::optional<std::string> version_codename;
    std::optional<std::string> name;
    std::optional<std::string> version;
    std::optional<std::string> id_like;
    bool operator==(const OsRelease&) const = default;
};

// How a line's key is read.
enum class Keys : std::uint8_t {
    // Without surrounding white space.
    Trimmed,
    // Without the line's leading white space; the key must meet "=" directly.
    Indented,
    // Exactly as written, so that an indented line sets nothing.
    AsWritten,
};

// Which quotes leave the ends of a value.
enum class Quotes : std::uint8_t {
    // Every leading and trailing double quote.
    Double,
    // Every leading and trailing double quote, then every leading and trailing single quote.
    DoubleThenSingle,
};

struct Rules {
    Keys keys = Keys::Trimmed;
    Quotes quotes = Quotes::Double;
};

// Never fails. Lines (split at line feeds, a carriage return before one dropped) of the form
// KEY=value split at the first "=": the key as `rules` says, the value without surrounding
// Unicode white space and then without the quotes `rules` names; the key compared exactly
// (case-sensitive); the last assignment of a key wins; other lines are passed over.
OsRelease parse(std::string_view text, Rules rules = {});

}  // namespace rmm_common::os_release
