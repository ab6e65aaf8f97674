// The collect-diagnostic command: the bundle runs inside the command loop and the reply
// carries its outcome.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "rmm_agent_api/registry.hpp"
#include "rmm_diagnostic/types.hpp"
#include "rmm_diagnostic/upload.hpp"
#include "rmm_protocol/commands.hpp"

namespace rmm_diagnostic::dispatch {

struct DiagnosticConfig {
    // The NATS relay URL in use, for the enrolled domain; none: no domain check.
    std::function<std::optional<std::string>()> relay_url;
    // Where bundles go; none: the default directory.
    std::optional<std::string> output_dir;
    upload::UploadDeps upload_deps;
};

// "agent.test" for "wss://relay.agent.test/nats": the last two labels of the host, or the
// host itself when it has one or two; none when the URL has no host.
std::optional<std::string> enrolled_domain_from(std::string_view relay_url);

types::BundleSpec build_spec(const rmm_protocol::CollectDiagnosticCommand& cmd,
                             const std::optional<std::string>& relay_url);

// {"bundleId":…,"entryCount":…,"sha256":…,"sizeBytes":…,"uploaded":…}
std::string result_json(const types::BundleResult& result, bool uploaded);

boost::asio::awaitable<rmm_protocol::CommandReply> handle_collect(
    std::string correlation_id, const rmm_protocol::CollectDiagnosticCommand& cmd,
    const DiagnosticConfig& config);

// Registers the collect-diagnostic handler (tag 400).
void register_handlers(rmm_agent_api::HandlerRegistry& registry, DiagnosticConfig config);

}  // namespace rmm_diagnostic::dispatch
