#include "rmm_common/error.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <rmm_base/text.hpp>

namespace rmm_common::error {
namespace {

std::string quoted(std::string_view s) {
    return rmm_base::text::debug_quote(s);
}

std::string os_message(int code) {
    char buf[256];
    // GNU strerror_r returns the message pointer (possibly not buf).
    const char* msg = strerror_r(code, buf, sizeof buf);
    return msg ? std::string(msg) : std::string("Unknown error ") + std::to_string(code);
}

std::string_view errno_kind(int code) {
    switch (code) {
        case ENOENT:
            return "NotFound";
        case EACCES:
        case EPERM:
            return "PermissionDenied";
        case ECONNREFUSED:
            return "ConnectionRefused";
        case ECONNRESET:
            return "ConnectionReset";
        case ECONNABORTED:
            return "ConnectionAborted";
        case ENOTCONN:
            return "NotConnected";
        case EADDRINUSE:
            return "AddrInUse";
        case EADDRNOTAVAIL:
            return "AddrNotAvailable";
        case EPIPE:
            return "BrokenPipe";
        case EEXIST:
            return "AlreadyExists";
        case EAGAIN:
            return "WouldBlock";
        case ENOTDIR:
            return "NotADirectory";
        case EISDIR:
            return "IsADirectory";
        case ENOTEMPTY:
            return "DirectoryNotEmpty";
        case EROFS:
            return "ReadOnlyFilesystem";
        case ELOOP:
            return "FilesystemLoop";
        case EINVAL:
            return "InvalidInput";
        case ETIMEDOUT:
            return "TimedOut";
        case ENOSPC:
            return "StorageFull";
        case EFBIG:
            return "FileTooLarge";
        case EBUSY:
            return "ResourceBusy";
        case ETXTBSY:
            return "ExecutableFileBusy";
        case EDEADLK:
            return "Deadlock";
        case EXDEV:
            return "CrossesDevices";
        case EMLINK:
            return "TooManyLinks";
        case ENAMETOOLONG:
            return "InvalidFilename";
        case E2BIG:
            return "ArgumentListTooLong";
        case EINTR:
            return "Interrupted";
        case ENOSYS:
            return "Unsupported";
        case ENOMEM:
            return "OutOfMemory";
        case ESPIPE:
            return "NotSeekable";
        case EHOSTUNREACH:
            return "HostUnreachable";
        case ENETUNREACH:
            return "NetworkUnreachable";
        case ENETDOWN:
            return "NetworkDown";
        default:
            return "Uncategorized";
    }
}

}  // namespace

// ---- IoError ----

IoError IoError::from_errno(int code) {
    IoError e;
    e.code_ = code;
    e.os_ = true;
    return e;
}

IoError IoError::last_os_error() {
    return from_errno(errno);
}

IoError IoError::from_error_code(std::error_code ec) {
    if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
        return from_errno(ec.value());
    }
    return custom("Other", ec.message());
}

IoError IoError::custom(std::string kind, std::string message) {
    IoError e;
    e.kind_ = std::move(kind);
    e.message_ = std::move(message);
    return e;
}

std::optional<int> IoError::raw_os_error() const noexcept {
    if (os_) return code_;
    return std::nullopt;
}

std::string IoError::kind_name() const {
    if (os_) return std::string(errno_kind(code_));
    return kind_;
}

std::string IoError::to_string() const {
    if (os_) return os_message(code_) + " (os error " + std::to_string(code_) + ")";
    return message_;
}

std::string IoError::debug() const {
    if (os_) {
        return "Os { code: " + std::to_string(code_) + ", kind: " + kind_name() +
               ", message: " + quoted(os_message(code_)) + " }";
    }
    return "Custom { kind: " + kind_ + ", error: " + quoted(message_) + " }";
}

// ---- JsonError ----

std::string JsonError::to_string() const {
    if (line_ == 0) return message_;
    return message_ + " at line " + std::to_string(line_) + " column " + std::to_string(column_);
}

std::string JsonError::debug() const {
    return "Error(" + quoted(message_) + ", line: " + std::to_string(line_) +
           ", column: " + std::to_string(column_) + ")";
}

// ---- RmmError ----

std::string_view kind_name(RmmErrorKind kind) noexcept {
    switch (kind) {
        case RmmErrorKind::PlatformNotSupported:
            return "PlatformNotSupported";
        case RmmErrorKind::CollectionFailed:
            return "CollectionFailed";
        case RmmErrorKind::PermissionDenied:
            return "PermissionDenied";
        case RmmErrorKind::Io:
            return "Io";
        case RmmErrorKind::Json:
            return "Json";
        case RmmErrorKind::CommandFailed:
            return "CommandFailed";
        case RmmErrorKind::Timeout:
            return "Timeout";
        case RmmErrorKind::Diagnostic:
            return "Diagnostic";
        case RmmErrorKind::NotImplemented:
            return "NotImplemented";
        case RmmErrorKind::CredentialError:
            return "CredentialError";
        case RmmErrorKind::ScriptError:
            return "ScriptError";
        case RmmErrorKind::PtyError:
            return "PtyError";
        case RmmErrorKind::AlertError:
            return "AlertError";
        case RmmErrorKind::CacheError:
            return "CacheError";
        case RmmErrorKind::PolicyInvalid:
            return "PolicyInvalid";
        case RmmErrorKind::CapabilityMissing:
            return "CapabilityMissing";
    }
    return "Unknown";
}

RmmError RmmError::platform_not_supported(std::string d) {
    return {RmmErrorKind::PlatformNotSupported, std::move(d)};
}
RmmError RmmError::collection_failed(std::string d) {
    return {RmmErrorKind::CollectionFailed, std::move(d)};
}
RmmError RmmError::permission_denied(std::string d) {
    return {RmmErrorKind::PermissionDenied, std::move(d)};
}
RmmError RmmError::io(IoError error) {
    RmmError e{RmmErrorKind::Io, {}};
    e.io_ = std::move(error);
    return e;
}
RmmError RmmError::json(JsonError error) {
    RmmError e{RmmErrorKind::Json, {}};
    e.json_ = std::move(error);
    return e;
}
RmmError RmmError::command_failed(std::string cmd, std::string message) {
    return {RmmErrorKind::CommandFailed, std::move(cmd), std::move(message)};
}
RmmError RmmError::timeout(std::string d) {
    return {RmmErrorKind::Timeout, std::move(d)};
}
RmmError RmmError::diagnostic(std::string d) {
    return {RmmErrorKind::Diagnostic, std::move(d)};
}
RmmError RmmError::not_implemented(std::string d) {
    return {RmmErrorKind::NotImplemented, std::move(d)};
}
RmmError RmmError::credential_error(std::string d) {
    return {RmmErrorKind::CredentialError, std::move(d)};
}
RmmError RmmError::script_error(std::string d) {
    return {RmmErrorKind::ScriptError, std::move(d)};
}
RmmError RmmError::pty_error(std::string d) {
    return {RmmErrorKind::PtyError, std::move(d)};
}
RmmError RmmError::alert_error(std::string d) {
    return {RmmErrorKind::AlertError, std::move(d)};
}
RmmError RmmError::cache_error(std::string d) {
    return {RmmErrorKind::CacheError, std::move(d)};
}
RmmError RmmError::policy_invalid(std::string d) {
    return {RmmErrorKind::PolicyInvalid, std::move(d)};
}
RmmError RmmError::capability_missing(std::string d) {
    return {RmmErrorKind::CapabilityMissing, std::move(d)};
}

std::string RmmError::to_string() const {
    switch (kind_) {
        case RmmErrorKind::PlatformNotSupported:
            return "Platform not supported: " + text_;
        case RmmErrorKind::CollectionFailed:
            return "Collection failed: " + text_;
        case RmmErrorKind::PermissionDenied:
            return "Permission denied: " + text_;
        case RmmErrorKind::Io:
            return "IO error: " + io_->to_string();
        case RmmErrorKind::Json:
            return "JSON error: " + json_->to_string();
        case RmmErrorKind::CommandFailed:
            return "Command failed: " + text_ + " \u2014 " + text2_;
        case RmmErrorKind::Timeout:
            return "Timeout: " + text_;
        case RmmErrorKind::Diagnostic:
            return "Diagnostic error: " + text_;
        case RmmErrorKind::NotImplemented:
            return "Not implemented: " + text_;
        case RmmErrorKind::CredentialError:
            return "credential error: " + text_;
        case RmmErrorKind::ScriptError:
            return "script error: " + text_;
        case RmmErrorKind::PtyError:
            return "pty error: " + text_;
        case RmmErrorKind::AlertError:
            return "alert error: " + text_;
        case RmmErrorKind::CacheError:
            return "cache error: " + text_;
        case RmmErrorKind::PolicyInvalid:
            return "policy invalid: " + text_;
        case RmmErrorKind::CapabilityMissing:
            return "capability missing: " + text_;
    }
    return {};
}

std::string RmmError::debug() const {
    const std::string name(kind_name(kind_));
    switch (kind_) {
        case RmmErrorKind::Io:
            return name + "(" + io_->debug() + ")";
        case RmmErrorKind::Json:
            return name + "(" + json_->debug() + ")";
        case RmmErrorKind::CommandFailed:
            return name + " { cmd: " + quoted(text_) + ", message: " + quoted(text2_) + " }";
        default:
            return name + "(" + quoted(text_) + ")";
    }
}

std::optional<RmmErrorSource> RmmError::source() const {
    if (io_) return RmmErrorSource{*io_};
    if (json_) return RmmErrorSource{*json_};
    return std::nullopt;
}

std::string to_string(const RmmErrorSource& source) {
    return std::visit([](const auto& e) { return e.to_string(); }, source);
}

}  // namespace rmm_common::error
