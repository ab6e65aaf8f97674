// Device profile (what the registration sends about this host) and the identity record.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <rmm_base/io_error.hpp>
#include <rmm_base/json.hpp>
#include <rmm_base/text.hpp>
#include <rmm_base/time.hpp>
#include <rmm_platform_linux/host_facts.hpp>

#include "veltrane_agent_server/cli/enroll_flow.hpp"

namespace veltrane_agent_server::cli::enroll {

namespace fs = std::filesystem;

DeviceFacts gather_device_profile(const ProfileSources& src) {
    rmm_platform_linux::HostContext host;
    host.root = rmm_platform_linux::HostRoot(src.root);
    host.search_path = src.search_path;
    return rmm_platform_linux::host_facts::read_device_facts(
        host, {src.hostname_program, src.uname_program});
}

nlohmann::ordered_json device_profile_json(const DeviceFacts& facts) {
    using nlohmann::ordered_json;
    ordered_json j;
    j["hostname"] = facts.hostname;
    j["os_type"] = facts.os_type;
    j["os_version"] = facts.os_version;
    j["kernel"] = facts.kernel;
    j["cpu_model"] = facts.cpu_model ? ordered_json(*facts.cpu_model) : ordered_json(nullptr);
    j["cpu_cores"] = facts.cpu_cores ? ordered_json(*facts.cpu_cores) : ordered_json(nullptr);
    j["mem_total_mb"] =
        facts.mem_total_mb ? ordered_json(*facts.mem_total_mb) : ordered_json(nullptr);
    j["pkg_family"] = std::string(rmm_common::to_text(facts.package_manager));
    j["hardware_uuid"] = facts.hardware_uuid;
    j["agent_variant"] = std::string(kAgentVariant);
    return j;
}

std::string Identity::to_json_text() const {
    auto opt = [](const std::optional<std::string>& v) {
        return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
    };
    nlohmann::ordered_json j;
    j["agent_id"] = agent_id;
    j["tenant_id"] = opt(tenant_id);
    j["client_id"] = opt(client_id);
    j["asset_id"] = opt(asset_id);
    j["credential_id"] = credential_id;
    j["server"] = server;
    j["enrolled_at"] = enrolled_at;
    j["agent_variant"] = agent_variant;
    if (signing_public_key) j["signing_public_key"] = *signing_public_key;
    if (signing_key_id) j["signing_key_id"] = *signing_key_id;
    return rmm_base::json::dump(j, 2);
}

std::string format_enrolled_at(std::chrono::system_clock::time_point tp) {
    const auto ns = std::chrono::time_point_cast<std::chrono::nanoseconds>(tp);
    const auto sub = ns.time_since_epoch().count() % 1000000000LL;
    int digits = 9;
    if (sub == 0)
        digits = 0;
    else if (sub % 1000000 == 0)
        digits = 3;
    else if (sub % 1000 == 0)
        digits = 6;
    return rmm_base::time::format_rfc3339(rmm_base::time::TimePoint(ns.time_since_epoch()), digits,
                                          rmm_base::time::UtcSuffix::PlusZero);
}

AppResult write_identity(const fs::path& path, const Identity& identity) {
    const fs::path parent = path.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec)
            return tl::unexpected(
                AppError(ec.message() + " (os error " + std::to_string(ec.value()) + ")")
                    .context("mkdir " + parent.string()));
    }
    const std::string bytes = identity.to_json_text();
    fs::path tmp = path;
    tmp.replace_extension("json.tmp");

    auto os_fail = [](int err, std::string ctx) {
        return tl::unexpected(AppError(rmm_base::io_error_text(err)).context(std::move(ctx)));
    };
    // A temporary left by an earlier failed run is removed (unlink never follows a link).
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT)
        return os_fail(errno, "write " + tmp.string());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return os_fail(errno, "write " + tmp.string());
    auto fail_fd = [&](int err) {
        ::close(fd);
        return os_fail(err, "write " + tmp.string());
    };
    (void)::fchmod(fd, 0600);
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_fd(errno);
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return fail_fd(errno);
    if (::close(fd) != 0) return os_fail(errno, "write " + tmp.string());
    if (::rename(tmp.c_str(), path.c_str()) != 0)
        return os_fail(errno, "rename " + tmp.string() + " → " + path.string());
    return {};
}

}  // namespace veltrane_agent_server::cli::enroll
