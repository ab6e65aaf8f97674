#include "rmm_diagnostic/dispatch.hpp"

#include <nlohmann/json.hpp>

#include <rmm_agent_api/replies.hpp>
#include <rmm_base/http.hpp>
#include <rmm_base/json.hpp>
#include <rmm_base/log.hpp>
#include <rmm_base/text.hpp>

#include "rmm_diagnostic/run.hpp"

namespace rmm_diagnostic::dispatch {

namespace asio = boost::asio;
namespace log = rmm_base::log;

namespace {

constexpr std::string_view kTarget = "rmm_diagnostic::dispatch";

bool blank(std::string_view s) {
    return rmm_base::text::trim(s).empty();
}

std::optional<std::uint64_t> non_negative(const nlohmann::json& v, const char* key) {
    auto it = v.find(key);
    if (it == v.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
}

}  // namespace

std::optional<std::string> enrolled_domain_from(std::string_view relay_url) {
    // The relay URL is ws(s)://; the host is read by the same parser under an http scheme.
    std::string url(relay_url);
    if (url.starts_with("wss://"))
        url = "https://" + url.substr(6);
    else if (url.starts_with("ws://"))
        url = "http://" + url.substr(5);
    auto parts = rmm_base::http::parse_url(url);
    if (!parts || parts->host.empty()) return std::nullopt;
    const std::string host = rmm_base::text::to_lower_ascii(parts->host);
    std::size_t dots = 0;
    for (char c : host) dots += c == '.' ? 1 : 0;
    if (dots < 2) return host;
    const std::size_t last = host.rfind('.');
    const std::size_t second = host.rfind('.', last - 1);
    return host.substr(second + 1);
}

types::BundleSpec build_spec(const rmm_protocol::CollectDiagnosticCommand& cmd,
                             const std::optional<std::string>& relay_url) {
    types::BundleSpec spec;
    if (!blank(cmd.bundle_spec_json)) {
        const nlohmann::json v =
            rmm_base::json::parse_bounded(cmd.bundle_spec_json).value_or(nlohmann::json());
        if (v.is_object()) {
            if (auto n = non_negative(v, "includeJournalLines"))
                spec.include_journal_lines =
                    static_cast<std::uint32_t>(std::min<std::uint64_t>(*n, types::kJournalLineCap));
            if (auto n = non_negative(v, "telemetrySnapshotRows"))
                spec.telemetry_snapshot_rows = static_cast<std::uint32_t>(*n & 0xFFFFFFFFull);
            if (auto n = non_negative(v, "alertsSnapshotRows"))
                spec.alerts_snapshot_rows = static_cast<std::uint32_t>(*n & 0xFFFFFFFFull);
        }
    }
    if (!blank(cmd.upload_url)) {
        spec.upload_url = cmd.upload_url;
        if (relay_url) spec.enrolled_domain = enrolled_domain_from(*relay_url);
    }
    if (!blank(cmd.bundle_id)) spec.bundle_id = cmd.bundle_id;
    return spec;
}

std::string result_json(const types::BundleResult& result, bool uploaded) {
    nlohmann::json j;  // keys in ascending order
    j["bundleId"] = result.bundle_id ? nlohmann::json(*result.bundle_id) : nlohmann::json(nullptr);
    j["entryCount"] = result.entry_count;
    j["sha256"] = result.sha256;
    j["sizeBytes"] = result.size_bytes;
    j["uploaded"] = uploaded;
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

asio::awaitable<rmm_protocol::CommandReply> handle_collect(
    std::string correlation_id, const rmm_protocol::CollectDiagnosticCommand& cmd,
    const DiagnosticConfig& config) {
    std::optional<std::string> relay;
    if (config.relay_url) relay = config.relay_url();
    types::BundleSpec spec = build_spec(cmd, relay);
    if (config.output_dir) spec.output_dir = config.output_dir;
    const std::string bundle_id = cmd.bundle_id;
    log::info(kTarget, "", {{"event", "diagnostic.collect.start"}, {"bundle_id", bundle_id}});
    auto op = run_bundle(std::move(spec), nullptr, nullptr, config.upload_deps);
    auto run = co_await std::move(op);
    if (!run) {
        const std::string text = run.error().to_string();
        log::warn(
            kTarget, "",
            {{"event", "diagnostic.collect.failed"}, {"bundle_id", bundle_id}, {"error", text}});
        co_return rmm_agent_api::build_failed_reply(correlation_id, "DIAGNOSTIC_COLLECT_FAILED",
                                                    text);
    }
    if (const auto* f = std::get_if<types::UploadFailed>(&run->upload)) {
        log::warn(kTarget, "",
                  {{"event", "diagnostic.collect.upload_failed"},
                   {"bundle_id", bundle_id},
                   {"reason", f->reason}});
        co_return rmm_agent_api::build_failed_reply(correlation_id, "DIAGNOSTIC_UPLOAD_FAILED",
                                                    f->reason);
    }
    if (const auto* s = std::get_if<types::UploadSucceeded>(&run->upload)) {
        log::info(kTarget, "",
                  {{"event", "diagnostic.collect.uploaded"},
                   {"bundle_id", bundle_id},
                   {"size", run->size_bytes},
                   {"http_status", static_cast<std::uint64_t>(s->http_status)}});
        co_return rmm_agent_api::build_completed_reply_with_result(correlation_id,
                                                                   result_json(*run, true));
    }
    log::info(kTarget, "",
              {{"event", "diagnostic.collect.local_only"},
               {"bundle_id", bundle_id},
               {"size", run->size_bytes}});
    co_return rmm_agent_api::build_completed_reply_with_result(correlation_id,
                                                               result_json(*run, false));
}

void register_handlers(rmm_agent_api::HandlerRegistry& registry, DiagnosticConfig config) {
    auto cfg = std::make_shared<DiagnosticConfig>(std::move(config));
    registry.on<rmm_protocol::CollectDiagnosticCommand>(
        [cfg](rmm_agent_api::CommandContext& ctx, const rmm_protocol::CollectDiagnosticCommand& cmd)
            -> asio::awaitable<rmm_protocol::CommandReply> {
            auto op = handle_collect(ctx.correlation_id(), cmd, *cfg);
            auto reply = co_await std::move(op);
            co_return reply;
        });
}

}  // namespace rmm_diagnostic::dispatch
