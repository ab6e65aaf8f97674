#include "rmm_diagnostic/collect.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <rmm_base/io_error.hpp>
#include <rmm_base/json.hpp>
#include <rmm_base/log.hpp>
#include <rmm_base/process.hpp>
#include <rmm_base/text.hpp>
#include <rmm_base/unique_fd.hpp>

#include "rmm_diagnostic/own_files.hpp"
#include "rmm_diagnostic/settings_keys.hpp"

namespace rmm_diagnostic::collect {

namespace process = rmm_base::process;
namespace log = rmm_base::log;

namespace {

constexpr std::string_view kTarget = "rmm_diagnostic::collect";

std::filesystem::path config_dir(const BundleSpec& spec) {
    return spec.config_dir ? std::filesystem::path(*spec.config_dir)
                           : std::filesystem::path(types::kDefaultConfigDir);
}

// A regular file (links followed) of at most kMaxFileBytes, opened without blocking; a
// FIFO, a device or a larger file gives the reason it was not read.
tl::expected<std::string, std::string> read_bounded(const std::filesystem::path& path) {
    struct stat before {};
    if (::stat(path.c_str(), &before) != 0) return tl::unexpected(rmm_base::io_error_text(errno));
    // A directory fails to read as it always did.
    if (S_ISDIR(before.st_mode)) return tl::unexpected(rmm_base::io_error_text(EISDIR));
    if (!S_ISREG(before.st_mode)) return tl::unexpected(std::string(kNotRegular));
    rmm_base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) return tl::unexpected(rmm_base::io_error_text(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return tl::unexpected(rmm_base::io_error_text(errno));
    // Replaced between the two looks: what was opened must be a regular file as well.
    if (!S_ISREG(st.st_mode)) return tl::unexpected(std::string(kNotRegular));
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return tl::unexpected(rmm_base::io_error_text(errno));
        }
        if (n == 0) break;
        if (out.size() + static_cast<std::size_t>(n) > kMaxFileBytes)
            return tl::unexpected("larger than " + std::to_string(kMaxFileBytes) + " bytes");
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// The time left to the collection's deadline, at most the limit of one program; the
// program is not started once the deadline has passed.
tl::expected<std::string, DiagnosticError> run_until(const std::string& program,
                                                     const std::vector<std::string>& args,
                                                     Deadline deadline,
                                                     const rmm_agent_api::TimeSource& time) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - time.monotonic());
    if (left <= std::chrono::milliseconds(0))
        return tl::unexpected(
            DiagnosticError::subprocess(program, "not started: the collection's time is up"));
    return run_captured(program, args, std::min<std::chrono::milliseconds>(left, kProgramLimit));
}

BundleEntry redacted(std::string path, std::string_view data, const RedactionPipeline& p) {
    return BundleEntry{std::move(path), p.apply(data)};
}

std::string valid_utf8(std::string_view text) {
    return rmm_base::text::is_utf8(text) ? std::string(text) : rmm_base::text::to_utf8_lossy(text);
}

// One of the agent's own YAML files: every value but the settings it reads redacted through
// the file's structure (what stays readable passing the rules, so that the file is written as
// a valid document), or every value line by line when it does not parse, then the rules.
BundleEntry redacted_own_yaml(std::string path, std::string_view data,
                              const redaction::OwnFile& file, const RedactionPipeline& p) {
    const redaction::KeptText rules = [&p](std::string_view kept) { return p.apply(kept); };
    return BundleEntry{std::move(path), redaction::redact_own_yaml(valid_utf8(data), file, rules)};
}

}  // namespace

tl::expected<std::string, DiagnosticError> run_captured(const std::string& program,
                                                        const std::vector<std::string>& args,
                                                        std::chrono::milliseconds limit,
                                                        std::size_t stdout_cap) {
    process::Command cmd;
    cmd.program = program;
    cmd.args = args;
    cmd.env = process::current_env();
    process::Limits limits;
    limits.stdout_cap = stdout_cap;
    limits.stderr_cap = kStderrCap;
    limits.deadline = limit;
    auto out = process::run(std::move(cmd), limits);
    if (!out)
        return tl::unexpected(
            DiagnosticError::subprocess(program, "spawn: " + out.error().to_string()));
    if (out->timed_out) {
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
        return tl::unexpected(
            DiagnosticError::subprocess(program, "timed out after " + std::to_string(secs) + "s"));
    }
    if (!out->status.success()) {
        const std::string code =
            out->status.code ? "Some(" + std::to_string(*out->status.code) + ")" : "None";
        const std::string err = rmm_base::text::to_utf8_lossy(out->stderr_bytes);
        return tl::unexpected(DiagnosticError::subprocess(
            program, "exit " + code + "; stderr=" + std::string(rmm_base::text::trim(err))));
    }
    return std::move(out->stdout_bytes);
}

BundleEntry stub_entry(std::string path, std::string_view reason) {
    std::string text = "<NOT AVAILABLE: ";
    text += reason;
    text += ">\n";
    return BundleEntry{std::move(path), std::move(text)};
}

namespace journal {
Entries collect(const BundleSpec& spec, const RedactionPipeline& p, Deadline deadline) {
    const std::uint32_t n = std::min(spec.include_journal_lines, types::kJournalLineCap);
    auto out = run_until("journalctl",
                         {"-u", "veltrane-agent-server", "-n", std::to_string(n), "--no-pager",
                          "--output=short-iso"},
                         deadline, *spec.time);
    if (!out) {
        const std::string text = out.error().to_string();
        log::warn(kTarget, "", {{"event", "diagnostic.journal.failed"}, {"error", text}});
        return {stub_entry("journal/agent-server.log", text)};
    }
    return {redacted("journal/agent-server.log", *out, p)};
}
}  // namespace journal

namespace config {
Entries collect(const BundleSpec& spec, const RedactionPipeline& p) {
    struct File {
        const char* name;
        redaction::OwnFile settings;
    };
    Entries out;
    for (const File& file :
         {File{"config.yaml", {redaction::kConfigReadableKeys}},
          File{"policy.yaml", {redaction::kPolicyReadableKeys, redaction::kPolicyListKeys}}}) {
        auto text = read_bounded(config_dir(spec) / file.name);
        const std::string member = std::string("config/") + file.name;
        out.push_back(text ? redacted_own_yaml(member, *text, file.settings, p)
                           : stub_entry(member, text.error()));
    }
    return out;
}
}  // namespace config

namespace identity {

void strip_sensitive(nlohmann::json& value) {
    static constexpr std::string_view kKeys[] = {"bootstrap_token", "jwt",       "api_key",
                                                 "jwt_cache",       "jwt_token", "refresh_token",
                                                 "tpm_auth_value"};
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            bool secret = false;
            for (auto k : kKeys) secret = secret || it.key() == k;
            if (secret) {
                it.value() = "<REDACTED>";
            } else {
                strip_sensitive(it.value());
            }
        }
    } else if (value.is_array()) {
        for (auto& v : value) strip_sensitive(v);
    }
}

Entries collect(const BundleSpec& spec, const RedactionPipeline& p) {
    constexpr const char* kMember = "identity/identity.json";
    auto text = read_bounded(config_dir(spec) / "identity.json");
    if (!text) return {stub_entry(kMember, text.error())};
    auto parsed = rmm_base::json::parse_bounded(*text);
    const redaction::OwnFile settings{redaction::kIdentityReadableKeys};
    if (!parsed)
        return {redacted(kMember, redaction::redact_value_lines(valid_utf8(*text), settings), p)};
    nlohmann::json doc = std::move(*parsed);
    strip_sensitive(doc);
    redaction::redact_json_structure(doc, settings);
    return {
        redacted(kMember, doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace), p)};
}

}  // namespace identity

namespace telemetry {
tl::expected<Entries, DiagnosticError> collect(
    const BundleSpec& spec, const RedactionPipeline& p,
    const std::shared_ptr<types::TelemetrySnapshotSource>& queue) {
    constexpr const char* kMember = "cache/telemetry.jsonl";
    if (!queue) return Entries{stub_entry(kMember, "queue handle not provided")};
    auto rows = queue->snapshot(spec.telemetry_snapshot_rows);
    if (!rows) return tl::unexpected(DiagnosticError::telemetry(rows.error()));
    std::string text;
    try {
        for (const auto& r : *rows) {
            nlohmann::json payload = rmm_base::json::parse_bounded(r.payload).value_or(nullptr);
            nlohmann::json line = {{"enqueued_at_ms", r.enqueued_at_ms},
                                   {"id", r.id},
                                   {"kind", r.kind},
                                   {"payload", std::move(payload)},
                                   {"retry_count", r.retry_count}};
            text += line.dump();
            text += '\n';
        }
    } catch (const nlohmann::json::exception& e) {
        return tl::unexpected(DiagnosticError::json(e.what()));
    }
    return Entries{redacted(kMember, text, p)};
}
}  // namespace telemetry

namespace alerts {
tl::expected<Entries, DiagnosticError> collect(
    const BundleSpec& spec, const RedactionPipeline& p,
    const std::shared_ptr<types::AlertHistorySource>& history) {
    constexpr const char* kMember = "alerts/recent.jsonl";
    if (!history) return Entries{stub_entry(kMember, "history provider not wired")};
    auto records = history->recent(spec.alerts_snapshot_rows);
    if (!records) return Entries{stub_entry(kMember, records.error())};
    std::string text;
    for (const auto& r : *records) {
        text += r;
        text += '\n';
    }
    return Entries{redacted(kMember, text, p)};
}
}  // namespace alerts

namespace sysinfo {
Entries collect(const BundleSpec& spec, const RedactionPipeline& p, Deadline deadline) {
    struct Program {
        const char* member;
        const char* program;
        std::vector<std::string> args;
    };
    const Program programs[] = {
        {"sysinfo/uname.txt", "uname", {"-a"}},
        {"sysinfo/lsb_release.txt", "lsb_release", {"-a"}},
        {"sysinfo/free-h.txt", "free", {"-h"}},
        {"sysinfo/df-h.txt", "df", {"-h"}},
        {"sysinfo/ss-tlnp.txt", "ss", {"-tlnp"}},
        {"sysinfo/systemctl-failed.txt", "systemctl", {"list-units", "--failed", "--no-pager"}},
        {"sysinfo/dmesg-tail500.txt", "sh", {"-c", "dmesg 2>/dev/null | tail -500"}},
    };
    Entries out;
    for (const auto& prog : programs) {
        auto r = run_until(prog.program, prog.args, deadline, *spec.time);
        out.push_back(r ? redacted(prog.member, *r, p)
                        : stub_entry(prog.member, r.error().to_string()));
    }
    return out;
}
}  // namespace sysinfo

}  // namespace rmm_diagnostic::collect
