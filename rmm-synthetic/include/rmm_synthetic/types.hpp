// Synthetic check records: the definitions the control plane delivers, their validated
// runnable form, and the result of one run as the state keeps it and the report carries it.
//
//   auto response = rmm_synthetic::types::decode_checks_response(body);  // strict reader
//   auto parsed = rmm_synthetic::types::parse_check(response->checks[0]);  // or its message
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace re2 {
class RE2;
}

namespace rmm_synthetic::types {

using Json = nlohmann::json;

enum class CheckType : std::uint8_t { TcpPort, Http, Process, LogPattern };

// "tcp_port", "http", "process", "log_pattern".
std::string_view to_string(CheckType type) noexcept;
std::optional<CheckType> check_type_from(std::string_view text) noexcept;

// One definition as the control plane delivers it.
struct CheckDef {
    std::string id;
    std::string name;
    CheckType type = CheckType::TcpPort;
    std::uint32_t interval_seconds = 60;
    bool enabled = true;
    Json config;  // null when absent
};

// The body of the configuration endpoint.
struct BackendChecksResponse {
    std::vector<CheckDef> checks;
    std::string config_hash;
};

// Strict readers: duplicate keys, wrong JSON types, a missing id/name/type, an unknown
// type or an out-of-range interval fail the whole response. The error is the reader's text.
[[nodiscard]] tl::expected<BackendChecksResponse, std::string> decode_checks_response(
    std::string_view body);
[[nodiscard]] tl::expected<CheckDef, std::string> decode_check_def(const Json& value);

struct TcpPortCheck {
    std::string host;
    std::uint16_t port = 0;
    std::uint64_t timeout_ms = 3000;
};
struct HttpCheck {
    std::string url;
    std::vector<std::uint16_t> expected_status;
    std::optional<std::string> must_contain;
    std::uint64_t timeout_ms = 5000;
    bool follow_redirects = true;
};
struct ProcessCheck {
    std::string pattern;
    std::uint32_t min_count = 1;
};
struct LogPatternCheck {
    std::string path;
    std::string regex;
};
// The validated, runnable form of a definition (alternatives in CheckType order).
using ParsedCheck = std::variant<TcpPortCheck, HttpCheck, ProcessCheck, LogPatternCheck>;

// Validates one definition; the one-line message of the first rule broken.
[[nodiscard]] tl::expected<ParsedCheck, std::string> parse_check(const CheckDef& def);

// A path under /var/log/ without a ".." component (text only; nothing is opened).
[[nodiscard]] tl::expected<void, std::string> validate_log_path(std::string_view path);

// The first `n` characters (Unicode scalar values) of `text`.
std::string truncate_chars(std::string_view text, std::size_t n);

// The compiled-size limit of check expressions (1 MiB).
inline constexpr std::size_t kRegexProgramLimit = 1'048'576;
// Compiles `pattern` the way checks use it (validation and the log probe alike):
// case-sensitive, unanchored, within kRegexProgramLimit. The library's message on failure.
[[nodiscard]] tl::expected<std::unique_ptr<re2::RE2>, std::string> compile_check_regex(
    const std::string& pattern);

enum class CheckStatus : std::uint8_t { Ok, Fail, Error };
// "ok", "fail", "error".
std::string_view to_string(CheckStatus status) noexcept;

// The last result of one check.
struct CheckResult {
    std::string id;
    std::string name;
    CheckType type = CheckType::TcpPort;
    CheckStatus status = CheckStatus::Ok;
    std::optional<std::uint64_t> latency_ms;
    std::optional<std::string> detail;
    std::uint32_t consecutive_failures = 0;
    std::uint64_t last_run_at = 0;

    friend bool operator==(const CheckResult&, const CheckResult&) = default;
};

// The report's object: consecutiveFailures, detail, id, lastRunAt, latencyMs, name, status,
// type (absent values left out).
Json to_json(const CheckResult& result);

// Equality of JSON values for configuration changes: the integer 1 and the fraction 1.0
// differ; objects compare by key set whatever the order.
bool json_same(const Json& a, const Json& b);

}  // namespace rmm_synthetic::types
