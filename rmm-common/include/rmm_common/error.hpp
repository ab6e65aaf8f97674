// The one error type shared by the library components (collectors, scripts, terminals,
// credential store, telemetry cache, diagnostics, alerts, the agent itself).
//
// Every kind has a fixed display text (`to_string()`), which is what operators see in logs
// and command replies. `debug()` gives the structured form used in diagnostics, and
// `source()` names the underlying cause (only `Io` and `Json` have one).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

namespace rmm_common::error {

// An operating-system I/O error: an errno value, or a described failure that has no
// errno of its own (for example "stream did not contain valid UTF-8").
class IoError {
  public:
    // From an errno value.
    static IoError from_errno(int code);
    static IoError last_os_error();
    // From a std::error_code; system-category codes keep their errno.
    static IoError from_error_code(std::error_code ec);
    // A failure without an errno: `kind` is a short category name ("InvalidData",
    // "UnexpectedEof", "Other"), `message` its display text.
    static IoError custom(std::string kind, std::string message);

    // The errno value, when the error came from the operating system.
    std::optional<int> raw_os_error() const noexcept;
    // The category name: for OS errors derived from the errno ("NotFound",
    // "PermissionDenied", ...), for custom errors the given kind.
    std::string kind_name() const;

    // "No such file or directory (os error 2)" for OS errors; the message otherwise.
    std::string to_string() const;
    // `Os { code: 2, kind: NotFound, message: "No such file or directory" }` or
    // `Custom { kind: InvalidData, error: "..." }`.
    std::string debug() const;

    bool operator==(const IoError&) const = default;

  private:
    int code_ = 0;
    bool os_ = false;
    std::string kind_;
    std::string message_;
};

// A JSON parse or encode error: the reader's description and, for parse errors, the
// 1-based position in the text (line 0 means "no position").
class JsonError {
  public:
    JsonError(std::string message, std::uint64_t line = 0, std::uint64_t column = 0)
        : message_(std::move(message)), line_(line), column_(column) {}

    const std::string& message() const noexcept { return message_; }
    std::uint64_t line() const noexcept { return line_; }
    std::uint64_t column() const noexcept { return column_; }

    // "{message} at line {l} column {c}", or the message alone without a position.
    std::string to_string() const;
    // `Error("{message}", line: l, column: c)`.
    std::string debug() const;

    bool operator==(const JsonError&) const = default;

  private:
    std::string message_;
    std::uint64_t line_;
    std::uint64_t column_;
};

// The 16 kinds, in declaration order.
enum class RmmErrorKind : std::uint8_t {
    PlatformNotSupported,
    CollectionFailed,
    PermissionDenied,
    Io,
    Json,
    CommandFailed,
    Timeout,
    Diagnostic,
    NotImplemented,
    CredentialError,
    ScriptError,
    PtyError,
    AlertError,
    CacheError,
    PolicyInvalid,
    CapabilityMissing,
};

// The kind's name as written in the debug form ("PlatformNotSupported", ...).
std::string_view kind_name(RmmErrorKind kind) noexcept;

// The underlying cause of an error: the wrapped I/O or JSON error.
using RmmErrorSource = std::variant<IoError, JsonError>;

class RmmError {
  public:
    static RmmError platform_not_supported(std::string detail);
    static RmmError collection_failed(std::string detail);
    static RmmError permission_denied(std::string detail);
    static RmmError io(IoError error);
    static RmmError json(JsonError error);
    static RmmError command_failed(std::string cmd, std::string message);
    static RmmError timeout(std::string detail);
    static RmmError diagnostic(std::string detail);
    static RmmError not_implemented(std::string detail);
    static RmmError credential_error(std::string detail);
    static RmmError script_error(std::string detail);
    static RmmError pty_error(std::string detail);
    static RmmError alert_error(std::string detail);
    static RmmError cache_error(std::string detail);
    static RmmError policy_invalid(std::string detail);
    static RmmError capability_missing(std::string detail);

    RmmErrorKind kind() const noexcept { return kind_; }

    // The single text of the text-carrying kinds (empty for Io, Json, CommandFailed).
    const std::string& detail() const noexcept { return text_; }
    // CommandFailed's two texts (empty for the other kinds).
    const std::string& cmd() const noexcept { return text_; }
    const std::string& command_message() const noexcept { return text2_; }

    // The display text ("Timeout: {}", "Command failed: {} — {}", ...).
    std::string to_string() const;
    // The structured form: `Timeout("x")`, `CommandFailed { cmd: "a", message: "b" }`,
    // `Io(Os { ... })`, `Json(Error(...))`.
    std::string debug() const;
    // The wrapped error for Io and Json; none for every other kind.
    std::optional<RmmErrorSource> source() const;

    bool operator==(const RmmError&) const = default;

  private:
    RmmError(RmmErrorKind kind, std::string text, std::string text2 = {})
        : kind_(kind), text_(std::move(text)), text2_(std::move(text2)) {}

    RmmErrorKind kind_;
    std::string text_;
    std::string text2_;
    std::optional<IoError> io_;
    std::optional<JsonError> json_;
};

// Display text of a source.
std::string to_string(const RmmErrorSource& source);

}  // namespace rmm_common::error
