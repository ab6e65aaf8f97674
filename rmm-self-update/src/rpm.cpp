#include "rmm_self_update/rpm.hpp"

#include <rmm_base/log.hpp>
#include <rmm_base/process.hpp>
#include <rmm_base/rt.hpp>
#include <rmm_base/text.hpp>

namespace rmm_self_update::rpm {

namespace log = rmm_base::log;
namespace process = rmm_base::process;

namespace {

constexpr std::string_view kTarget = "veltrane_agent_server::auto_update::rpm";

process::Command rpm_command(const CollapseOptions& options, std::vector<std::string> args) {
    process::Command cmd;
    cmd.program = options.rpm_program;
    cmd.args = std::move(args);
    cmd.env = process::current_env();
    process::env_set(cmd.env, "LC_ALL", "C");
    return cmd;
}

std::string list_text(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += rmm_base::text::debug_quote(items[i]);
    }
    return out + "]";
}

}  // namespace

std::vector<std::string> installed_list(std::string_view query_output) {
    const auto text = rmm_base::text::to_utf8_lossy(query_output);
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        auto nl = text.find('\n', pos);
        std::string_view line(text.data() + pos,
                              (nl == std::string::npos ? text.size() : nl) - pos);
        auto t = rmm_base::text::trim(line);
        if (t.size() >= kPackagePrefix.size() &&
            t.substr(0, kPackagePrefix.size()) == kPackagePrefix) {
            out.emplace_back(t);
        }
        if (nl == std::string::npos) break;
        pos = nl + 1;
    }
    return out;
}

std::vector<std::string> removal_list(const std::vector<std::string>& installed,
                                      std::string_view running_version) {
    if (installed.size() < 2) return {};
    const std::string marker = "-" + std::string(running_version) + "-";
    std::vector<std::string> out;
    for (const auto& e : installed) {
        if (e.find(marker) == std::string::npos) out.push_back(e);
    }
    // Never uninstall the agent altogether: when no copy matches the running version the
    // version text differs from the package's and nothing is removed.
    if (out.size() == installed.size()) return {};
    return out;
}

boost::asio::awaitable<void> collapse_duplicate_rpms(std::string running_version,
                                                     CollapseOptions options) {
    process::Limits limits;
    limits.deadline = options.deadline;
    limits.stdout_cap = 1 << 20;
    limits.stderr_cap = 64 * 1024;

    auto query_job = [&] {
        return process::run(rpm_command(options, {"-q", "veltrane-agent-server"}), limits);
    };
    auto query = co_await rmm_base::rt::spawn_blocking(query_job);
    if (!query || query->timed_out || !query->status.success()) co_return;
    const auto removal = removal_list(installed_list(query->stdout_bytes), running_version);
    if (removal.empty()) co_return;

    std::vector<std::string> args = {"-e", "--noscripts"};
    args.insert(args.end(), removal.begin(), removal.end());
    auto remove_job = [&] { return process::run(rpm_command(options, args), limits); };
    auto rm = co_await rmm_base::rt::spawn_blocking(remove_job);
    if (!rm) {
        log::warn(
            kTarget, "",
            {{"event", "auto_update.rpm.collapse_spawn_err"}, {"error", rm.error().to_string()}});
        co_return;
    }
    if (rm->timed_out || !rm->status.success()) {
        auto err =
            std::string(rmm_base::text::trim(rmm_base::text::to_utf8_lossy(rm->stderr_bytes)));
        if (rm->timed_out && err.empty()) err = "rpm -e timed out";
        log::warn(kTarget, "",
                  {{"event", "auto_update.rpm.duplicate_collapse_failed"}, {"stderr", err}});
        co_return;
    }
    log::warn(kTarget, "removed stale duplicate RPMs left by an interrupted self-update",
              {{"event", "auto_update.rpm.duplicates_collapsed"},
               {"kept", running_version},
               {"removed", list_text(removal)}});
}

boost::asio::awaitable<void> duplicate_cleanup_task(std::string running_version,
                                                    std::chrono::milliseconds delay,
                                                    CollapseOptions options) {
    co_await rmm_base::rt::sleep(delay);
    co_await collapse_duplicate_rpms(std::move(running_version), std::move(options));
}

}  // namespace rmm_self_update::rpm
