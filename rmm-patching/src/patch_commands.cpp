#include "rmm_patching/patch_commands.hpp"

#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include <rmm_agent_api/replies.hpp>
#include <rmm_base/log.hpp>
#include <rmm_base/rt/blocking_job.hpp>
#include <rmm_base/text.hpp>

#include "rmm_patching/patch_policy.hpp"
#include "rmm_patching/patch_scan.hpp"

namespace rmm_patching {

namespace {
namespace log = rmm_base::log;
namespace rt = rmm_base::rt;
using rmm_agent_api::CommandContext;
using rmm_agent_api::CommandReply;
constexpr std::string_view kHubTarget = "veltrane_agent_server::hub::dispatch";
constexpr std::string_view kPolicyTarget = "veltrane_agent_server::patch_policy";

std::unique_ptr<pkgmgr::LinuxPackageManager> engine_of(const PatchCommandsConfig& config) {
    return pkgmgr::engine_from(config.engine);
}

const pkgmgr::EngineFactory& scan_engine_of(const PatchCommandsConfig& config) {
    return config.scan_engine ? config.scan_engine : config.engine;
}

boost::asio::awaitable<CommandReply> handle_scan(std::shared_ptr<const PatchCommandsConfig> config,
                                                 CommandContext& ctx) {
    const std::string cid = ctx.correlation_id();
    const auto link = rmm_agent_api::LinkPublisher::borrowing(ctx.publisher, ctx.subjects);
    auto op = patch_scan::scan_once(*link, scan_engine_of(*config));
    auto r = co_await std::move(op);
    if (!r) {
        log::warn(
            kHubTarget, "",
            {{"event", "nats.cmd.patch.scan.err"}, {"error", r.error()}, {"correlation_id", cid}});
        co_return rmm_agent_api::build_failed_reply(cid, "PATCH_SCAN_FAILED", r.error());
    }
    log::info(kHubTarget, "",
              {{"event", "nats.cmd.patch.scan.ok"},
               {"patch_count", static_cast<std::uint64_t>(r->patch_count)},
               {"pending_reboot", r->pending_reboot},
               {"correlation_id", cid}});
    nlohmann::ordered_json result{{"patchCount", r->patch_count},
                                  {"pendingReboot", r->pending_reboot}};
    co_return rmm_agent_api::build_completed_reply_with_result(cid, result.dump());
}

boost::asio::awaitable<void> rescan(const std::shared_ptr<const PatchCommandsConfig>& config,
                                    CommandContext& ctx, const std::string& cid) {
    const auto link = rmm_agent_api::LinkPublisher::borrowing(ctx.publisher, ctx.subjects);
    auto op = patch_scan::scan_once(*link, scan_engine_of(*config));
    auto r = co_await std::move(op);
    if (!r)
        log::warn(kHubTarget, "",
                  {{"event", "nats.cmd.patch.install.rescan_err"},
                   {"error", r.error()},
                   {"correlation_id", cid}});
}

boost::asio::awaitable<CommandReply> handle_install(
    std::shared_ptr<const PatchCommandsConfig> config, CommandContext& ctx,
    std::vector<std::string> kbs) {
    const std::string cid = ctx.correlation_id();
    auto job = [config, kbs = std::move(kbs)] {
        auto engine = engine_of(*config);
        return run_linux_patch_install(kbs, *engine, config->policy_file);
    };
    auto op = rt::run_blocking_job(job);
    auto ran = co_await std::move(op);
    if (!ran) {
        log::warn(kHubTarget, "",
                  {{"event", "nats.cmd.patch.install.panic"},
                   {"error", ran.error()},
                   {"correlation_id", cid}});
        co_return rmm_agent_api::build_failed_reply(cid, "PATCH_INSTALL_PANIC", ran.error());
    }
    if (*ran) {
        const std::uint32_t n = **ran;
        log::info(kHubTarget, "",
                  {{"event", "nats.cmd.patch.install.ok"},
                   {"installed", static_cast<std::uint64_t>(n)},
                   {"correlation_id", cid}});
        auto again = rescan(config, ctx, cid);
        co_await std::move(again);
        nlohmann::ordered_json result{{"installed", n}};
        co_return rmm_agent_api::build_completed_reply_with_result(cid, result.dump());
    }
    const std::string error = ran->error();
    log::warn(kHubTarget, "",
              {{"event", "nats.cmd.patch.install.err"}, {"error", error}, {"correlation_id", cid}});
    auto again = rescan(config, ctx, cid);
    co_await std::move(again);
    co_return rmm_agent_api::build_failed_reply(cid, "PATCH_INSTALL_FAILED", error);
}

}  // namespace

tl::expected<std::uint32_t, std::string> run_linux_patch_install(
    const std::vector<std::string>& kbs, pkgmgr::LinuxPackageManager& engine,
    const std::filesystem::path& policy_file) {
    std::vector<std::string> names;
    if (!kbs.empty()) {
        names = kbs;
    } else {
        const auto policy = patch_policy::load_patch_policy(policy_file);
        auto available = engine.scan_available();
        if (!available)
            return tl::unexpected("patch scan failed: " + available.error().to_string());
        names = patch_policy::select_patches(*available, policy);
        log::info(kPolicyTarget, "",
                  {{"event", "patch.policy.filter"},
                   {"available", static_cast<std::uint64_t>(available->size())},
                   {"selected", static_cast<std::uint64_t>(names.size())},
                   {"enabled", policy.enabled}});
    }
    if (names.empty()) return 0U;
    auto results = engine.install_patches(names);
    if (!results) return tl::unexpected("install_patches failed: " + results.error().to_string());
    std::uint32_t ok = 0;
    std::vector<std::string> failed;
    for (const auto& r : *results) {
        if (r.success)
            ++ok;
        else
            failed.push_back(r.name);
    }
    if (failed.empty()) return ok;
    std::string list = "[";
    for (std::size_t i = 0; i < failed.size(); ++i) {
        if (i) list += ", ";
        list += rmm_base::text::debug_quote(failed[i]);
    }
    list += "]";
    return tl::unexpected("install partial: ok=" + std::to_string(ok) + " failed=" + list);
}

void register_handlers(rmm_agent_api::HandlerRegistry& registry, PatchCommandsConfig config) {
    auto shared = std::make_shared<const PatchCommandsConfig>(std::move(config));
    registry.on<rmm_protocol::PatchScanCommand>(
        [shared](CommandContext& ctx, const rmm_protocol::PatchScanCommand&) {
            return handle_scan(shared, ctx);
        });
    registry.on<rmm_protocol::PatchInstallCommand>(
        [shared](CommandContext& ctx, const rmm_protocol::PatchInstallCommand& cmd) {
            return handle_install(shared, ctx, cmd.kbs);
        });
}

}  // namespace rmm_patching
