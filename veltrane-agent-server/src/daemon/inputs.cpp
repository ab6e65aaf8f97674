#include "veltrane_agent_server/daemon/inputs.hpp"
#include <rmm_base/json.hpp>
#include <rmm_base/yaml_guard.hpp>
#include <rmm_common/ids.hpp>

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <iterator>

#include <nlohmann/json.hpp>

#include <rmm_base/fs.hpp>
#include <rmm_base/io_error.hpp>
#include <rmm_base/log.hpp>
#include <rmm_base/sandbox/policy.hpp>
#include <rmm_base/text.hpp>

namespace veltrane_agent_server::cli::daemon {
namespace {

constexpr std::string_view kTarget = "veltrane_agent_server::cli::daemon";

// A JSON member that is a string with something left after trimming.
std::optional<std::string> trimmed_member(const nlohmann::json& doc, const char* name) {
    const auto it = doc.find(name);
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    const std::string_view t = rmm_base::text::trim(it->get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

}  // namespace

std::filesystem::path config_dir_from(const std::optional<std::string>& config,
                                      const std::filesystem::path& fallback) {
    if (!config) return fallback;
    std::filesystem::path p = *config;
    std::error_code ec;
    if (std::filesystem::is_directory(p, ec)) return p;
    // A path without a parent: the root directory or the empty text.
    if (p.empty() || p == p.root_path()) return fallback;
    return p.parent_path();
}

std::optional<DaemonIdentity> load_identity(const std::filesystem::path& path) {
    const auto text = rmm_base::fs::read_regular_file(
        path, command_signing_mode::kMaxInputFileBytes, rmm_base::fs::Links::Follow);
    if (!text) return std::nullopt;
    return parse_identity(*text);
}

std::optional<DaemonIdentity> parse_identity(std::string_view text) {
    const nlohmann::json doc = rmm_base::json::parse_bounded(text).value_or(
        nlohmann::json(nlohmann::json::value_t::discarded));
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;

    auto agent_id = trimmed_member(doc, "agent_id");
    if (!agent_id) return std::nullopt;
    DaemonIdentity id;
    id.agent_id = std::move(*agent_id);
    id.tenant_id = trimmed_member(doc, "tenant_id");
    // Both go into NATS subjects and URL paths.
    if (!rmm_common::ids::is_safe_id(id.agent_id) ||
        (id.tenant_id && !rmm_common::ids::is_safe_id(*id.tenant_id)))
        return std::nullopt;
    id.signing_key_id = trimmed_member(doc, "signing_key_id");
    if (auto key = trimmed_member(doc, "signing_public_key")) {
        id.signing_public_key = command_signing_mode::decode_signing_public_key(*key);
        id.signing_public_key_unusable = !id.signing_public_key;
    }
    return id;
}

std::vector<std::string> agent_capabilities() {
    return {"monitoring",
            "patching",
            "patch.scan",
            "patch.install",
            "patch.approve",
            "patch.cancel",
            "security",
            "services",
            "events",
            "terminal",
            "script",
            "scripts.poll",
            "diagnostic",
            "alerts",
            "telemetry_cache",
            "luks_detection",
            "service.read",
            "service.control",
            "service.config",
            "lifecycle.host_reboot",
            "lifecycle.uninstall",
            "lifecycle.restart",
            "journal.tail",
            "log.tail",
            "security.ransomware_guard",
            "security.fim",
            "security.compliance",
            "process.read",
            "process.control",
            "file.read",
            "file.write",
            "file.delete",
            "localusers.read",
            "localusers.write",
            "localusers.reset_password",
            "localusers.delete",
            "backup.start",
            "backup.cancel",
            "backup.config",
            "backup.restore",
            "backup.verify",
            "backup.test_storage",
            "backup.restore_denied",
            "backup.list_files"};
}

const std::string& default_policy_yaml() {
    return rmm_base::sandbox::policy::builtin_policy_yaml();
}

tl::expected<PolicyDocument, AppError> load_policy_for_scripts(const std::filesystem::path& path) {
    PolicyDocument doc;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        rmm_base::log::warn(kTarget, "policy.yaml not found \u2014 using inline default (dev mode)",
                            {{"event", "script.policy.inline_default"}, {"path", path}});
        doc.yaml = default_policy_yaml();
        doc.built_in = true;
    } else {
        auto read = rmm_base::fs::read_regular_file(path, command_signing_mode::kMaxInputFileBytes,
                                                    rmm_base::fs::Links::Follow);
        if (!read) {
            return tl::unexpected(
                AppError(read.error().message()).context("read policy.yaml at " + path.string()));
        }
        std::string text = std::move(*read);
        if (!rmm_base::text::is_utf8(text)) {
            return tl::unexpected(AppError("stream did not contain valid UTF-8")
                                      .context("read policy.yaml at " + path.string()));
        }
        doc.yaml = std::move(text);
    }
    if (auto bounded = rmm_base::yaml::check_bounded(doc.yaml); !bounded)
        return tl::unexpected(
            AppError(bounded.error()).context("parse policy.yaml as rmm_scripts::Policy"));
    auto parsed = rmm_base::sandbox::policy::parse_policy(doc.yaml);
    if (!parsed)
        return tl::unexpected(AppError(std::move(parsed.error()))
                                  .context("parse policy.yaml as rmm_scripts::Policy"));
    doc.policy = std::make_shared<const rmm_base::sandbox::types::Policy>(std::move(*parsed));
    return doc;
}

std::optional<std::string> policy_fault(std::string_view yaml) {
    if (auto bounded = rmm_base::yaml::check_bounded(yaml); !bounded) return bounded.error();
    auto parsed = rmm_base::sandbox::policy::parse_policy(std::string(yaml));
    if (!parsed) return parsed.error();
    return std::nullopt;
}

}  // namespace veltrane_agent_server::cli::daemon
