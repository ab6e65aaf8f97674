// One run of one synthetic check: a TCP connect, an HTTP GET with re-screened redirects, a
// count of matching processes, or a regular expression over the bytes appended to a log
// file since the previous run. Every run ends in one ProbeOutcome; nothing is logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "rmm_agent_api/time_source.hpp"
#include "rmm_synthetic/types.hpp"

namespace rmm_synthetic::executor {

inline constexpr std::string_view kUserAgent = "veltrane-agent-server/rmm-synthetic";
// An HTTP body is examined up to this size (the piece that crosses it is kept).
inline constexpr std::size_t kBodyExamineLimit = 262'143;
// A log run reads at most this much.
inline constexpr std::uint64_t kLogReadLimit = 1'048'576;

struct ProbeOutcome {
    types::CheckStatus status = types::CheckStatus::Ok;
    std::optional<std::uint64_t> latency_ms;
    std::optional<std::string> detail;
    std::optional<std::uint64_t> new_log_offset;

    static ProbeOutcome fail(std::string_view detail);
    static ProbeOutcome error(std::string_view detail);
    friend bool operator==(const ProbeOutcome&, const ProbeOutcome&) = default;
};

// Where the host probes look (tests point them elsewhere).
struct ProbeEnv {
    std::filesystem::path log_dir = "/var/log";
    std::filesystem::path proc_dir = "/proc";
    // The clock latencies are measured on (its monotonic time).
    const rmm_agent_api::TimeSource* time = &rmm_agent_api::system_time();
    // How long the process scan and the log read are waited for: the run loop's pass limit,
    // past which nothing a run finds is recorded. A scan or read still going then (a read
    // stuck on a hung mount) is left to finish on the blocking pool and its run ends as if
    // the blocking task had failed.
    std::chrono::milliseconds blocking_limit{45'000};
};

[[nodiscard]] boost::asio::awaitable<ProbeOutcome> run_check(
    types::ParsedCheck check, std::optional<std::uint64_t> log_offset, ProbeEnv env = {});

// Whole milliseconds since `start` on `time`'s monotonic clock.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start,
                         const rmm_agent_api::TimeSource& time);

// One text per running process: its trimmed comm, a blank, its trimmed command line (NULs
// as blanks), both read lossily.
std::vector<std::string> iter_proc_cmdlines(const std::filesystem::path& proc_dir = "/proc");

// The log probe on its own (blocking; the caller runs it on the blocking pool).
ProbeOutcome log_probe_blocking(const types::LogPatternCheck& check,
                                std::optional<std::uint64_t> position,
                                const std::filesystem::path& log_dir);

}  // namespace rmm_synthetic::executor
