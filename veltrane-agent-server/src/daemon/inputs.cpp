#include "veltrane_agent_server/daemon/inputs.hpp"
#include <rmm_base/json.hpp>
#include <rmm_base/yaml_guard.hpp>
#include <rmm_common/ids.hpp>

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <iterator>

#include <yaml-cpp/yaml.h>
#include <nlohmann/json.hpp>

#include <rmm_base/fs.hpp>
#include <rmm_base/io_error.hpp>
#include <rmm_base/log.hpp>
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

const char* const kDefaultPolicy = R"(execution:
  default_user: root
  allow_root: true
  allow_user_switch: []
  cgroup_limits:
    memory_max_mb: 2048
    cpu_max_pct: 200
    pids_max: 512
    time_max_seconds: 1800
  shells:
    bash:
      enabled: true
      path: /bin/bash
    sh:
      enabled: true
      path: /bin/sh
    python3:
      enabled: true
      path: /usr/bin/python3
    pwsh:
      enabled: false
      path: /usr/bin/pwsh
  env_clear: true
  env_whitelist:
    - PATH
    - LANG
    - LC_ALL
    - HOME
    - USER
    - SHELL
    - VLTR_ALERT_ID
    - VLTR_ALERT_TYPE
    - VLTR_ALERT_RESOURCE
    - VLTR_ALERT_SEVERITY
    - VLTR_AGENT_ID
)";

// Shape check of a policy document: the members that are present have their types.
std::optional<std::string> policy_shape_error(const YAML::Node& doc) {
    auto where = [](const YAML::Node& n) {
        return " at line " + std::to_string(n.Mark().line + 1) + " column " +
               std::to_string(n.Mark().column + 1);
    };
    auto is_bool = [](const YAML::Node& n) {
        if (!n.IsScalar() || n.Tag() == "!") return false;
        const auto& s = n.Scalar();
        return s == "true" || s == "false" || s == "True" || s == "False" || s == "TRUE" ||
               s == "FALSE";
    };
    auto is_uint = [](const YAML::Node& n) {
        return n.IsScalar() && n.Tag() != "!" &&
               rmm_base::text::parse_int<std::uint64_t>(n.Scalar()).has_value();
    };
    auto is_text = [](const YAML::Node& n) { return n.IsScalar(); };
    auto is_text_list = [&](const YAML::Node& n) {
        if (!n.IsSequence()) return false;
        for (const auto& e : n)
            if (!is_text(e)) return false;
        return true;
    };
    if (!doc.IsMap()) return "invalid type: expected struct Policy" + where(doc);
    const YAML::Node exec = doc["execution"];
    if (!exec) return std::string("missing field `execution`");
    if (!exec.IsMap())
        return "execution: invalid type: expected struct ExecutionPolicy" + where(exec);
    struct Check {
        const char* key;
        std::function<bool(const YAML::Node&)> ok;
        const char* expected;
    };
    const std::vector<Check> checks = {
        {"default_user", is_text, "a string"},
        {"allow_root", is_bool, "a boolean"},
        {"allow_user_switch", is_text_list, "a sequence of strings"},
        {"env_clear", is_bool, "a boolean"},
        {"env_whitelist", is_text_list, "a sequence of strings"},
    };
    for (const auto& c : checks) {
        const YAML::Node v = exec[c.key];
        if (v && !c.ok(v))
            return std::string("execution.") + c.key + ": invalid type, expected " + c.expected +
                   where(v);
    }
    if (const YAML::Node limits = exec["cgroup_limits"]) {
        if (!limits.IsMap())
            return "execution.cgroup_limits: invalid type, expected struct CgroupLimits" +
                   where(limits);
        for (const char* k : {"memory_max_mb", "cpu_max_pct", "pids_max", "time_max_seconds"}) {
            const YAML::Node v = limits[k];
            if (v && !is_uint(v))
                return std::string("execution.cgroup_limits.") + k +
                       ": invalid type, expected u64" + where(v);
        }
    }
    if (const YAML::Node shells = exec["shells"]) {
        if (!shells.IsMap())
            return "execution.shells: invalid type, expected struct Shells" + where(shells);
        for (const char* k : {"bash", "sh", "python3", "pwsh"}) {
            const YAML::Node sh = shells[k];
            if (!sh) continue;
            if (!sh.IsMap())
                return std::string("execution.shells.") + k +
                       ": invalid type, expected struct Shell" + where(sh);
            if (const YAML::Node e = sh["enabled"]; e && !is_bool(e))
                return std::string("execution.shells.") + k +
                       ".enabled: invalid type, expected a boolean" + where(e);
            if (const YAML::Node p = sh["path"]; p && !is_text(p))
                return std::string("execution.shells.") + k +
                       ".path: invalid type, expected a string" + where(p);
        }
    }
    return std::nullopt;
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
        path, command_signing_mode::kMaxInputFileBytes, rmm_base::fs::Links::Refuse);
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
    static const std::string text = kDefaultPolicy;
    return text;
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
                                                    rmm_base::fs::Links::Refuse);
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
    if (auto fault = policy_fault(doc.yaml))
        return tl::unexpected(AppError(*fault).context("parse policy.yaml as rmm_scripts::Policy"));
    return doc;
}

std::optional<std::string> policy_fault(std::string_view yaml) {
    if (auto bounded = rmm_base::yaml::check_bounded(yaml); !bounded) return bounded.error();
    std::optional<std::string> fault;
    try {
        const auto nodes = YAML::LoadAll(std::string(yaml));
        if (nodes.size() != 1) {
            fault = nodes.empty() ? "EOF while parsing a value" : "more than one document";
        } else {
            fault = policy_shape_error(nodes.front());
        }
    } catch (const YAML::Exception& e) {
        fault = e.msg + " at line " + std::to_string(e.mark.line + 1) + " column " +
                std::to_string(e.mark.column + 1);
    }
    return fault;
}

}  // namespace veltrane_agent_server::cli::daemon
