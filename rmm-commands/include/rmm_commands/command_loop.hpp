// The command intake loop: receives every operator command of the NATS link, admits it
// (`admit_command`: correlation id, signature policy, expiry, target, de-duplication),
// runs the registry's handler of its kind (or the default answer) behind a crash guard and
// publishes exactly one reply for every command that passes the correlation-id and
// signature checks. One command at a time.
//
//   rmm_agent_api::HandlerRegistry registry;
//   rmm_commands::register_agent_control(registry, {});
//   auto handle = rmm_commands::spawn_command_loop(ex, std::move(config), client,
//                                                  std::move(registry), token);
//   ... token.cancel(); auto result = co_await handle.join();
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "rmm_agent_api/registry.hpp"
#include "rmm_agent_api/time_source.hpp"
#include "rmm_base/log_budget.hpp"
#include "rmm_base/rt/sync.hpp"
#include "rmm_base/rt/task.hpp"
#include "rmm_commands/admission.hpp"
#include "rmm_commands/nats_link.hpp"
#include "rmm_nats_transport/client.hpp"
#include "rmm_protocol/command_envelope.hpp"

namespace rmm_commands {

// The command kind's label ("cmd_update", ...; "cmd_empty" for none).
std::string_view command_variant_name(
    const std::optional<rmm_protocol::command_envelope::Command>& command) noexcept;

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
    // Expiry and de-duplication time; handlers see it in their context. Must outlive the loop.
    std::reference_wrapper<const rmm_agent_api::TimeSource> clock{rmm_agent_api::system_time()};
    std::chrono::milliseconds reply_retry_delay{500};
    std::chrono::milliseconds resubscribe_initial_backoff{500};
    std::chrono::milliseconds resubscribe_max_backoff{30000};
    // The pause after a successful resubscription.
    std::chrono::milliseconds resubscribe_pause{500};
    std::chrono::milliseconds coverage_period{300000};
    // The bound on the records of refused messages (protobuf_decode_err and the admission
    // refusals), per event, over the clock above; what it leaves out is told once its window
    // has ended (checked once a window) and when the loop ends.
    rmm_base::log::RecordBudget::Limits refusal_records{};
};

// Runs the loop until the token is cancelled (success) or the first subscription fails
// (its error). Starts the coverage reporter once subscribed. The registry is read-only
// from here on.
boost::asio::awaitable<tl::expected<void, NatsTransportError>> run_command_loop(
    LoopConfig config, std::shared_ptr<NatsLink> link, rmm_agent_api::HandlerRegistry registry,
    rmm_base::rt::CancellationToken token);

// Spawns `run_command_loop` over the client on `ex` and returns its handle at once.
rmm_base::rt::TaskHandle<tl::expected<void, NatsTransportError>> spawn_command_loop(
    const rmm_base::rt::Executor& ex, LoopConfig config, rmm_nats_transport::NatsClient client,
    rmm_agent_api::HandlerRegistry registry, rmm_base::rt::CancellationToken token);

}  // namespace rmm_commands
