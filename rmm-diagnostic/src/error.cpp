#include "rmm_diagnostic/error.hpp"

#include <rmm_base/text.hpp>

#include "rmm_diagnostic/types.hpp"

namespace rmm_diagnostic {

std::string error::DiagnosticError::to_string() const {
    switch (kind) {
        case Kind::Io:
            return "IO: " + message;
        case Kind::Json:
            return "JSON: " + message;
        case Kind::Tar:
            return "Tar: " + message;
        case Kind::RedactionRegex:
            return "Redaction regex: " + message;
        case Kind::TelemetryCache:
            return "Telemetry cache: " + message;
        case Kind::Upload:
            return "Upload: " + message;
        case Kind::Subprocess:
            break;
    }
    return "Subprocess `" + cmd + "` failed: " + message;
}

std::string types::to_string(const UploadOutcome& outcome) {
    if (const auto* s = std::get_if<UploadSucceeded>(&outcome))
        return "Succeeded { http_status: " + std::to_string(s->http_status) + " }";
    if (const auto* f = std::get_if<UploadFailed>(&outcome))
        return "Failed { reason: " + rmm_base::text::debug_quote(f->reason) + " }";
    return "Skipped";
}

}  // namespace rmm_diagnostic
