#include <rmm_base/sandbox/policy.hpp>

#include <functional>
#include <optional>
#include <set>

#include <yaml-cpp/yaml.h>

#include <rmm_base/crypto.hpp>
#include <rmm_base/text.hpp>
#include <rmm_base/uuid.hpp>
#include <rmm_base/yaml_guard.hpp>

namespace rmm_base::sandbox {

namespace types {

std::string_view shell_key(ShellKind kind) noexcept {
    switch (kind) {
        case ShellKind::Bash:
            return "bash";
        case ShellKind::Sh:
            return "sh";
        case ShellKind::Python3:
            return "python3";
        case ShellKind::Pwsh:
            return "pwsh";
    }
    return "bash";
}

const Shell& Shells::get(ShellKind kind) const noexcept {
    switch (kind) {
        case ShellKind::Bash:
            return bash;
        case ShellKind::Sh:
            return sh;
        case ShellKind::Python3:
            return python3;
        case ShellKind::Pwsh:
            return pwsh;
    }
    return bash;
}

std::vector<std::string> default_env_whitelist() {
    return {"PATH",
            "LANG",
            "LC_ALL",
            "HOME",
            "USER",
            "SHELL",
            "VLTR_ALERT_ID",
            "VLTR_ALERT_TYPE",
            "VLTR_ALERT_RESOURCE",
            "VLTR_ALERT_SEVERITY",
            "VLTR_AGENT_ID"};
}

}  // namespace types

namespace policy {

namespace {

using types::CgroupLimits;
using types::ExecutionPolicy;
using types::Shell;
using types::Shells;

const char* const kBuiltinPolicy = R"(# Execution policy of script runs and terminal sessions.
# Used when /etc/opt/veltrane/agent-server/policy.yaml does not exist.
execution:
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

struct ReadError {
    std::string text;
};

std::string where_mark(const YAML::Mark& m) {
    if (m.is_null()) return {};
    return " at line " + std::to_string(m.line + 1) + " column " + std::to_string(m.column + 1);
}

std::string where(const YAML::Node& n) {
    return where_mark(n.Mark());
}

std::string prefixed(const std::string& path, const std::string& msg) {
    return path.empty() ? msg : path + ": " + msg;
}

bool is_plain_null(const YAML::Node& n) {
    if (n.IsNull()) return true;
    if (!n.IsScalar() || n.Tag() == "!") return false;
    const auto& s = n.Scalar();
    return s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// What the value is, for a type error.
std::string kind_of(const YAML::Node& n) {
    if (n.IsSequence()) return "sequence";
    if (n.IsMap()) return "map";
    if (is_plain_null(n)) return "unit value";
    const auto& s = n.Scalar();
    if (n.Tag() != "!") {
        if (s == "true" || s == "false") return "boolean `" + s + "`";
        if (rmm_base::text::parse_int<std::int64_t>(s)) return "integer `" + s + "`";
        if (rmm_base::text::parse_double(s)) return "floating point `" + s + "`";
    }
    return "string " + rmm_base::text::debug_quote(s);
}

[[noreturn]] void type_error(const std::string& path, const YAML::Node& n,
                             const std::string& expected) {
    throw ReadError{
        prefixed(path, "invalid type: " + kind_of(n) + ", expected " + expected + where(n))};
}

// The pairs of a mapping (an empty value counts as an empty mapping), each key once.
std::vector<std::pair<std::string, YAML::Node>> pairs_of(const YAML::Node& n,
                                                         const std::string& path,
                                                         const std::string& record) {
    std::vector<std::pair<std::string, YAML::Node>> out;
    if (is_plain_null(n)) return out;
    if (!n.IsMap()) type_error(path, n, "struct " + record);
    std::set<std::string> seen;
    for (const auto& kv : n) {
        const std::string key = kv.first.IsScalar() ? kv.first.Scalar() : std::string();
        if (!seen.insert(key).second)
            throw ReadError{prefixed(path, "duplicate field `" + key + "`" + where(kv.first))};
        out.emplace_back(key, kv.second);
    }
    return out;
}

std::string child(const std::string& path, const std::string& key) {
    return path.empty() ? key : path + "." + key;
}

bool read_bool(const YAML::Node& n, const std::string& path) {
    if (n.IsScalar() && n.Tag() != "!") {
        const auto& s = n.Scalar();
        if (s == "true" || s == "True" || s == "TRUE") return true;
        if (s == "false" || s == "False" || s == "FALSE") return false;
    }
    type_error(path, n, "a boolean");
}

std::string read_string(const YAML::Node& n, const std::string& path) {
    if (!n.IsScalar() || (n.Tag() != "!" && is_plain_null(n))) type_error(path, n, "a string");
    return n.Scalar();
}

std::vector<std::string> read_strings(const YAML::Node& n, const std::string& path) {
    if (!n.IsSequence()) type_error(path, n, "a sequence");
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n.size(); ++i)
        out.push_back(read_string(n[i], path + "[" + std::to_string(i) + "]"));
    return out;
}

template <class T>
T read_uint(const YAML::Node& n, const std::string& path) {
    const std::string expected = sizeof(T) == 8 ? "u64" : "u32";
    if (!n.IsScalar() || n.Tag() == "!") type_error(path, n, expected);
    const auto& s = n.Scalar();
    if (auto v = rmm_base::text::parse_int<T>(s, {.allow_plus = true})) return *v;
    if (rmm_base::text::parse_int<std::int64_t>(s) ||
        (!s.empty() && s.find_first_not_of("+-0123456789") == std::string::npos))
        throw ReadError{
            prefixed(path, "invalid value: integer `" + s + "`, expected " + expected + where(n))};
    type_error(path, n, expected);
}

Shell read_shell(const YAML::Node& n, const std::string& path) {
    Shell sh;
    std::optional<bool> enabled;
    std::optional<std::string> p;
    for (const auto& [k, v] : pairs_of(n, path, "Shell")) {
        if (k == "enabled") enabled = read_bool(v, child(path, k));
        if (k == "path") p = read_string(v, child(path, k));
    }
    if (!enabled) throw ReadError{prefixed(path, "missing field `enabled`" + where(n))};
    if (!p) throw ReadError{prefixed(path, "missing field `path`" + where(n))};
    sh.enabled = *enabled;
    sh.path = std::move(*p);
    return sh;
}

Shells read_shells(const YAML::Node& n, const std::string& path) {
    std::optional<Shell> bash, sh, python3, pwsh;
    for (const auto& [k, v] : pairs_of(n, path, "Shells")) {
        if (k == "bash") bash = read_shell(v, child(path, k));
        if (k == "sh") sh = read_shell(v, child(path, k));
        if (k == "python3") python3 = read_shell(v, child(path, k));
        if (k == "pwsh") pwsh = read_shell(v, child(path, k));
    }
    for (const auto& [name, got] : {std::pair<const char*, bool>{"bash", bash.has_value()},
                                    {"sh", sh.has_value()},
                                    {"python3", python3.has_value()},
                                    {"pwsh", pwsh.has_value()}}) {
        if (!got) throw ReadError{prefixed(path, std::string("missing field `") + name + "`")};
    }
    return Shells{*bash, *sh, *python3, *pwsh};
}

CgroupLimits read_limits(const YAML::Node& n, const std::string& path) {
    CgroupLimits l;
    for (const auto& [k, v] : pairs_of(n, path, "CgroupLimits")) {
        if (k == "memory_max_mb") l.memory_max_mb = read_uint<std::uint64_t>(v, child(path, k));
        if (k == "cpu_max_pct") l.cpu_max_pct = read_uint<std::uint32_t>(v, child(path, k));
        if (k == "pids_max") l.pids_max = read_uint<std::uint32_t>(v, child(path, k));
        if (k == "time_max_seconds")
            l.time_max_seconds = read_uint<std::uint32_t>(v, child(path, k));
    }
    return l;
}

ExecutionPolicy read_execution(const YAML::Node& n, const std::string& path) {
    ExecutionPolicy p;
    std::optional<std::string> default_user;
    std::optional<Shells> shells;
    for (const auto& [k, v] : pairs_of(n, path, "ExecutionPolicy")) {
        const std::string at = child(path, k);
        if (k == "default_user") default_user = read_string(v, at);
        if (k == "allow_root") p.allow_root = read_bool(v, at);
        if (k == "allow_user_switch") p.allow_user_switch = read_strings(v, at);
        if (k == "cgroup_limits") p.cgroup_limits = read_limits(v, at);
        if (k == "shells") shells = read_shells(v, at);
        if (k == "env_clear") p.env_clear = read_bool(v, at);
        if (k == "env_whitelist") p.env_whitelist = read_strings(v, at);
    }
    if (!default_user) throw ReadError{prefixed(path, "missing field `default_user`")};
    if (!shells) throw ReadError{prefixed(path, "missing field `shells`")};
    p.default_user = std::move(*default_user);
    p.shells = std::move(*shells);
    return p;
}

Error refuse(std::string reason) {
    return Error{Error::Kind::Policy, std::move(reason)};
}

}  // namespace

const std::string& builtin_policy_yaml() {
    static const std::string text = kBuiltinPolicy;
    return text;
}

tl::expected<types::Policy, std::string> parse_policy(std::string_view yaml) {
    // The YAML library can loop for ever on some malformed input: bound the parse first.
    if (auto bounded = rmm_base::yaml::check_bounded(yaml); !bounded)
        return tl::unexpected(bounded.error());
    try {
        const std::vector<YAML::Node> docs = YAML::LoadAll(std::string(yaml));
        if (docs.size() > 1) return tl::unexpected(std::string("more than one document"));
        const YAML::Node root = docs.empty() ? YAML::Node() : docs.front();
        std::optional<ExecutionPolicy> exec;
        for (const auto& [k, v] : pairs_of(root, "", "Policy")) {
            if (k == "execution") exec = read_execution(v, "execution");
        }
        if (!exec) return tl::unexpected(std::string("missing field `execution`"));
        return types::Policy{std::move(*exec)};
    } catch (const ReadError& e) {
        return tl::unexpected(e.text);
    } catch (const YAML::Exception& e) {
        return tl::unexpected(e.msg + where_mark(e.mark));
    }
}

tl::expected<void, Error> validate(const types::ExecutionPolicy& policy,
                                   const types::ExecSpec& spec) {
    if (!rmm_base::uuid::is_uuid_like(spec.execution_id))
        return tl::unexpected(refuse("execution_id " +
                                     rmm_base::text::debug_quote(spec.execution_id) +
                                     " is not a canonical UUID"));
    if (spec.timeout_secs == 0) return tl::unexpected(refuse("timeout_secs must be > 0"));
    if (spec.timeout_secs > policy.cgroup_limits.time_max_seconds)
        return tl::unexpected(refuse("timeout_secs " + std::to_string(spec.timeout_secs) +
                                     " exceeds time_max_seconds " +
                                     std::to_string(policy.cgroup_limits.time_max_seconds)));
    const auto& shell = policy.shells.get(spec.shell);
    const std::string key(types::shell_key(spec.shell));
    if (!shell.enabled) return tl::unexpected(refuse("interpreter " + key + " not enabled"));
    if (shell.path.empty() || shell.path.front() != '/')
        return tl::unexpected(refuse("interpreter " + key + " path " +
                                     rmm_base::text::debug_quote(shell.path) + " is not absolute"));
    if (spec.target_user.empty()) return tl::unexpected(refuse("target_user is empty"));
    if (spec.target_user == "root") {
        if (!policy.allow_root)
            return tl::unexpected(refuse("target_user 'root' rejected: allow_root=false"));
    } else {
        bool permitted = spec.target_user == policy.default_user;
        for (const auto& u : policy.allow_user_switch)
            permitted = permitted || u == spec.target_user;
        if (!permitted)
            return tl::unexpected(
                refuse("target_user '" + spec.target_user +
                       "' not permitted (not default, not in allow_user_switch)"));
    }
    for (const auto& [name, value] : spec.env) {
        bool listed = false;
        for (const auto& w : policy.env_whitelist) listed = listed || w == name;
        if (!listed) return tl::unexpected(refuse("env key '" + name + "' not in env_whitelist"));
    }
    const std::string expected =
        rmm_base::text::to_lower_ascii(rmm_base::text::trim(spec.body_sha256));
    if (expected.size() != 64)
        return tl::unexpected(
            refuse("hash_sha256 length " + std::to_string(expected.size()) + " != 64 hex chars"));
    if (rmm_base::crypto::sha256_hex(spec.body) != expected)
        return tl::unexpected(refuse("body hash mismatch"));
    return {};
}

}  // namespace policy
}  // namespace rmm_base::sandbox
