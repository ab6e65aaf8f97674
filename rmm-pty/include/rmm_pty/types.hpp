// The records of terminal sessions: the session id, the open request, and the recording's
// header and events.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <rmm_agent_api/time_source.hpp>

namespace rmm_pty::types {

// A session id exactly as the caller gave it; equal only when byte-for-byte equal.
class SessionId {
  public:
    SessionId() = default;
    explicit SessionId(std::string id) : id_(std::move(id)) {}
    const std::string& str() const noexcept { return id_; }
    bool operator==(const SessionId&) const = default;

  private:
    std::string id_;
};

// What one session is opened with.
struct SessionSpec {
    SessionId session_id;
    std::string user;
    std::optional<std::string> shell;
    std::optional<std::string> correlation_id;
    std::uint16_t cols = 80;
    std::uint16_t rows = 24;
};

// The recording's header line.
struct CastHeader {
    std::uint8_t version = 2;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::int64_t timestamp = 0;
    std::optional<std::string> title;
    std::map<std::string, std::string> env;

    // Version 2, the sizes, the current UTC time in whole seconds, no title, no env.
    // Stamped with `time`'s wall clock.
    static CastHeader make(std::uint16_t width, std::uint16_t height,
                           const rmm_agent_api::TimeSource& time = rmm_agent_api::system_time());
    // TERM = `term`, SHELL = "/bin/bash" (existing keys replaced).
    CastHeader with_env(std::string_view term) &&;

    // The header as one JSON object (no blanks, no line feed).
    std::string encode() const;
};

enum class CastKind : std::uint8_t { Output, Input, Resize };

// One recording event.
struct CastEvent {
    double time = 0.0;
    CastKind kind = CastKind::Output;
    std::string data;

    // "{cols}x{rows}" at `time`.
    static CastEvent resize(std::uint16_t cols, std::uint16_t rows, double time);
    // Output or input bytes as text, ill-formed UTF-8 replaced by U+FFFD.
    static CastEvent from_bytes(CastKind kind, std::string_view bytes, double time);

    // [time,"o|i|r","data"] (no blanks, no line feed); a non-finite time is null.
    std::string encode() const;
};

// "o", "i", "r".
std::string_view kind_code(CastKind kind) noexcept;

}  // namespace rmm_pty::types

template <>
struct std::hash<rmm_pty::types::SessionId> {
    std::size_t operator()(const rmm_pty::types::SessionId& id) const noexcept {
        return std::hash<std::string>{}(id.str());
    }
};
