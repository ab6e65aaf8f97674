// The command intake loop: receives every operator command of the NATS link, applies the
// admission checks (correlation id, signature policy, expiry, target, de-duplication),
// runs the dispatch hub behind a crash guard and publishes exactly one reply for every
// command that passes the correlation-id and signature checks. One command at a time.
//
//   auto handle = intake::spawn_protobuf_command_loop(ex, std::move(config), client,
//                                                     std::move(hub_deps), token);
//   ... token.cancel(); auto result = co_await handle.join();
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "rmm_base/rt/sync.hpp"
#include "rmm_base/rt/task.hpp"
#include "rmm_nats_transport/client.hpp"
#include "rmm_protocol/command_envelope.hpp"
#include "veltrane_agent_server/hub/dispatch.hpp"
#include "veltrane_agent_server/intake/nats_link.hpp"

namespace veltrane_agent_server::intake {

enum class SignatureVerdict : std::uint8_t { Accept = 0, AcceptAdvisory = 1, RejectUnsigned = 2, RejectInvalid = 3 };
enum class CoverageBucket : std::uint8_t { Valid = 0, Invalid = 1, Unsigned = 2 };

// "valid", "invalid", "unsigned".
std::string_view coverage_label(CoverageBucket bucket) noexcept;

struct SignatureEvaluation {
    SignatureVerdict verdict;
    CoverageBucket bucket;
    bool rejects() const noexcept {
        return verdict == SignatureVerdict::RejectUnsigned || verdict == SignatureVerdict::RejectInvalid;
    }
};

// The verdict table: an unsigned command counts as `unsigned` (rejected only with enforce
// and a pinned key); a signed one without a pinned key counts as `invalid` and is accepted
// unverified; with a pinned key it is verified over the canonical bytes (`valid` and
// accepted, or `invalid` and rejected only with enforce).
SignatureEvaluation evaluate_command_signature_with_coverage(const rmm_protocol::CommandEnvelope& envelope,
                                                             const std::optional<std::vector<std::uint8_t>>& pinned_key,
                                                             bool enforce);

// The command kind's label ("cmd_update", ...; "cmd_empty" for none).
std::string_view command_variant_name(const std::optional<rmm_protocol::command_envelope::Command>& command) noexcept;

// The crash's message when it carries a text, otherwise "handler panicked".
std::string panic_payload_message(const std::exception_ptr& crash);

struct LoopConfig {
    std::string tenant_id;
    std::string agent_id;
    // The enrolled command-signing public key (32 bytes when valid).
    std::optional<std::vector<std::uint8_t>> pinned_key;
    bool enforce = false;
    // Advanced once per decoded command (the watchdog pet reads it).
    std::shared_ptr<std::atomic<std::uint64_t>> progress;
    std::chrono::milliseconds reply_retry_delay{500};
    std::chrono::milliseconds resubscribe_initial_backoff{500};
    std::chrono::milliseconds resubscribe_max_backoff{30000};
    // The pause after a successful resubscription.
    std::chrono::milliseconds resubscribe_pause{500};
    std::chrono::milliseconds coverage_period{300000};
};

// Runs the loop until the token is cancelled (success) or the first subscription fails
// (its error). Starts the coverage reporter and the revert forwarder once subscribed.
boost::asio::awaitable<tl::expected<void, NatsTransportError>> run_command_loop(LoopConfig config,
                                                                                std::shared_ptr<NatsLink> link,
                                                                                hub::HubDeps hub_deps,
                                                                                rmm_base::rt::CancellationToken token);

// Spawns `run_command_loop` over the client on `ex` and returns its handle at once.
rmm_base::rt::TaskHandle<tl::expected<void, NatsTransportError>> spawn_protobuf_command_loop(
    const rmm_base::rt::Executor& ex, LoopConfig config, rmm_nats_transport::NatsClient client, hub::HubDeps hub_deps,
    rmm_base::rt::CancellationToken token);

}  // namespace veltrane_agent_server::intake
