// The failure of a diagnostic bundle run.
#pragma once

#include <cstdint>
#include <string>

namespace rmm_diagnostic::error {

struct DiagnosticError {
    enum class Kind : std::uint8_t {
        Io,
        Json,
        Tar,
        RedactionRegex,
        TelemetryCache,
        Upload,
        Subprocess,
    };
    Kind kind = Kind::Io;
    std::string message;  // the payload's display text (Subprocess: the message)
    std::string cmd;      // Subprocess only: the program name

    static DiagnosticError io(std::string m) { return {Kind::Io, std::move(m), {}}; }
    static DiagnosticError json(std::string m) { return {Kind::Json, std::move(m), {}}; }
    static DiagnosticError tar(std::string m) { return {Kind::Tar, std::move(m), {}}; }
    static DiagnosticError regex(std::string m) { return {Kind::RedactionRegex, std::move(m), {}}; }
    static DiagnosticError telemetry(std::string m) {
        return {Kind::TelemetryCache, std::move(m), {}};
    }
    static DiagnosticError upload(std::string m) { return {Kind::Upload, std::move(m), {}}; }
    static DiagnosticError subprocess(std::string c, std::string m) {
        return {Kind::Subprocess, std::move(m), std::move(c)};
    }

    // "IO: {}", "JSON: {}", "Tar: {}", "Redaction regex: {}", "Telemetry cache: {}",
    // "Upload: {}", "Subprocess `{}` failed: {}".
    std::string to_string() const;
};

}  // namespace rmm_diagnostic::error
