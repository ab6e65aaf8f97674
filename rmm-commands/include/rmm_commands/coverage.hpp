// The command loop's companion task: the periodic signature-coverage report on
// `event.telemetry`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "rmm_base/rt/sync.hpp"
#include "rmm_commands/nats_link.hpp"

namespace rmm_commands {

// Totals since the loop started, one per coverage bucket; never reset.
struct CoverageCounters {
    std::atomic<std::uint64_t> valid{0};
    std::atomic<std::uint64_t> invalid{0};
    std::atomic<std::uint64_t> unsigned_{0};
};

// {"enforce":..,"invalid":..,"pinned":..,"type":"cmd_sig_coverage","unsigned":..,"valid":..}
std::string build_cmd_sig_coverage_payload(std::uint64_t valid, std::uint64_t invalid,
                                           std::uint64_t unsigned_count, bool pinned, bool enforce);

struct CoverageReporterConfig {
    std::string tenant_id;
    std::string agent_id;
    bool pinned = false;
    bool enforce = false;
    std::chrono::milliseconds period{300000};
};

// Publishes the totals every period (the first report one period after the start) until
// the token is cancelled. A failed publish is logged and not repeated.
boost::asio::awaitable<void> run_sig_coverage_reporter(
    std::shared_ptr<NatsLink> link, CoverageReporterConfig config,
    std::shared_ptr<const CoverageCounters> counters, rmm_base::rt::CancellationToken token);

}  // namespace rmm_commands
