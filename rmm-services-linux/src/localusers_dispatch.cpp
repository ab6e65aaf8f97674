#include "rmm_services_linux/localusers_dispatch.hpp"

#include <fstream>
#include <map>
#include <vector>

#include <rmm_base/io_error.hpp>
#include <rmm_base/json.hpp>
#include <rmm_base/process.hpp>
#include <rmm_base/text.hpp>

#include "text_util.hpp"

namespace rmm_services_linux::localusers_dispatch {
namespace {

namespace process = rmm_base::process;
using Json = rmm_base::json::Json;
using OrderedJson = rmm_base::json::OrderedJson;

struct PasswdEntry {
    std::string name;
    std::string gecos;
    std::string shell;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
};
struct GroupEntry {
    std::string name;
    std::uint32_t gid = 0;
    std::vector<std::string> members;
};

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    for (;;) {
        auto j = s.find(sep, i);
        if (j == std::string_view::npos) {
            out.push_back(s.substr(i));
            return out;
        }
        out.push_back(s.substr(i, j - i));
        i = j + 1;
    }
}

// A uid or gid field: a decimal 32-bit unsigned number, one leading "+" allowed (and any
// number of leading zeros).
std::optional<std::uint32_t> parse_id(std::string_view s) {
    return rmm_base::text::parse_int<std::uint32_t>(s, {.allow_plus = true});
}

std::vector<PasswdEntry> read_passwd(const LocalUsersConfig& cfg) {
    std::vector<PasswdEntry> out;
    const std::string text = read_text(cfg.etc_dir + "/passwd");
    for (std::string_view line : detail::split_lines(text)) {
        auto f = split(line, ':');
        if (f.size() < 7) continue;
        auto uid = parse_id(f[2]);
        auto gid = parse_id(f[3]);
        if (!uid || !gid) continue;
        out.push_back({std::string(f[0]), std::string(f[4]), std::string(f[6]), *uid, *gid});
    }
    return out;
}

std::vector<GroupEntry> read_groups(const LocalUsersConfig& cfg) {
    std::vector<GroupEntry> out;
    const std::string text = read_text(cfg.etc_dir + "/group");
    for (std::string_view line : detail::split_lines(text)) {
        auto f = split(line, ':');
        if (f.size() < 4) continue;
        auto gid = parse_id(f[2]);
        if (!gid) continue;
        GroupEntry g{std::string(f[0]), *gid, {}};
        for (auto m : split(f[3], ','))
            if (!m.empty()) g.members.emplace_back(m);
        out.push_back(std::move(g));
    }
    return out;
}

std::map<std::string, bool> read_locks(const LocalUsersConfig& cfg) {
    std::map<std::string, bool> out;
    const std::string text = read_text(cfg.etc_dir + "/shadow");
    for (std::string_view line : detail::split_lines(text)) {
        auto f = split(line, ':');
        if (f.size() < 2) continue;
        out[std::string(f[0])] = f[1].starts_with("!") || f[1] == "*";
    }
    return out;
}

std::optional<PasswdEntry> find_user(const LocalUsersConfig& cfg, const std::string& name) {
    for (auto& e : read_passwd(cfg))
        if (e.name == name) return e;
    return std::nullopt;
}

template <class J>
J user_json(const PasswdEntry& e, const std::map<std::string, bool>& locks,
            const std::vector<std::string>* groups) {
    auto lock = locks.find(e.name);
    const bool locked = lock != locks.end() && lock->second;
    const bool disabled =
        locked || e.shell.empty() || e.shell.ends_with("nologin") || e.shell.ends_with("/false");
    J u = J::object();
    auto full = gecos_full_name(e.gecos);
    u["name"] = e.name;
    u["fullName"] = full ? J(*full) : J(nullptr);
    u["sid"] = nullptr;
    u["disabled"] = disabled;
    u["locked"] = false;
    u["passwordExpires"] = nullptr;
    u["description"] = full ? J(*full) : J(nullptr);
    if (groups != nullptr) u["groups"] = *groups;
    return u;
}

std::string str_arg(const nlohmann::json& args, const char* key) {
    if (!args.is_object()) return {};
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return {};
    return it->get<std::string>();
}
bool bool_arg(const nlohmann::json& args, const char* key) {
    if (!args.is_object()) return false;
    auto it = args.find(key);
    return it != args.end() && it->is_boolean() && it->get<bool>();
}

std::string deadline_text(const LocalUsersConfig& cfg) {
    return std::to_string(
        std::chrono::duration_cast<std::chrono::seconds>(cfg.tool_deadline).count());
}

// Bytes kept of an account tool's standard error; a longer one is named, never cut.
constexpr std::size_t kToolErrorCap = 64 * 1024;

// Runs one account tool; the op's code with "spawn {}: {}", "{} exit {}: {}" or the
// deadline's text on failure.
tl::expected<void, OpError> run_tool(const LocalUsersConfig& cfg, const std::string& code,
                                     const std::string& tool, std::vector<std::string> args,
                                     std::optional<std::string> input = std::nullopt) {
    process::Command cmd{.program = tool, .args = std::move(args), .env = process::current_env()};
    if (input) cmd.stdin_mode = process::StdinMode::Pipe;
    // Its standard output is never read; its standard error is the failure's text.
    cmd.stdout_mode = process::OutputMode::Null;
    process::Limits limits;
    limits.deadline = cfg.tool_deadline;
    limits.stderr_cap = kToolErrorCap;
    auto r =
        process::run(std::move(cmd), limits, input ? std::string_view(*input) : std::string_view{});
    if (!r) {
        if (r.error().kind == process::Error::Kind::Spawn || !input)
            return op_error(code, "spawn " + tool + ": " + r.error().to_string());
        return op_error(code, "wait " + tool + ": " + r.error().to_string());
    }
    if (r->timed_out)
        return op_error(code, tool + " did not finish within " + deadline_text(cfg) + " s");
    if (input && r->input_error != 0)
        return op_error(code, "write " + tool + ": " + rmm_base::io_error_text(r->input_error));
    if (!r->status.success()) {
        const int status = r->status.code ? *r->status.code : -1;
        if (r->stderr_truncated)
            return op_error(code, tool + " exit " + std::to_string(status) + ": more than " +
                                      std::to_string(kToolErrorCap) +
                                      " bytes on its standard error");
        return op_error(code, tool + " exit " + std::to_string(status) + ": " +
                                  detail::trimmed(rmm_base::text::to_utf8_lossy(r->stderr_bytes)));
    }
    return {};
}

bool password_ok(std::string_view p) {
    if (p.size() > 256) return false;
    for (unsigned char c : p)
        if (c < 32 || c == 127) return false;
    return true;
}

tl::expected<void, OpError> reset_password(const LocalUsersConfig& cfg, const std::string& name,
                                           const std::string& password) {
    if (!password_ok(password))
        return op_error("INVALID_ARGS", "password contains invalid characters");
    return run_tool(cfg, "RESET_PASSWORD_FAILED", "chpasswd", {}, name + ":" + password + "\n");
}

// The guard of deleting an account and resetting its password: not root, present, a
// regular uid (1000 or above).
tl::expected<PasswdEntry, OpError> guard_account(const LocalUsersConfig& cfg,
                                                 const std::string& name, const std::string& verb,
                                                 const std::string& root_text) {
    if (name == "root") return op_error("ACCESS_DENIED", root_text);
    auto e = find_user(cfg, name);
    if (!e) return op_error("USER_NOT_FOUND", "no such user: " + name);
    if (e->uid < 1000)
        return op_error("ACCESS_DENIED", "refusing to " + verb + " a system account (uid < 1000)");
    return *e;
}

OpResult ok() {
    return std::string(kOkJson);
}

OpResult list_users(const LocalUsersConfig& cfg) {
    const auto locks = read_locks(cfg);
    Json users = Json::array();
    for (const auto& e : read_passwd(cfg)) {
        if (e.uid == 0 || (e.uid >= 1000 && e.uid <= 65533))
            users.push_back(user_json<Json>(e, locks, nullptr));
    }
    return rmm_base::json::dump(Json{{"users", std::move(users)}});
}

OpResult list_groups(const LocalUsersConfig& cfg) {
    Json groups = Json::array();
    for (const auto& g : read_groups(cfg)) {
        groups.push_back(Json{
            {"name", g.name}, {"sid", nullptr}, {"description", nullptr}, {"members", g.members}});
    }
    return rmm_base::json::dump(Json{{"groups", std::move(groups)}});
}

OpResult get_user(const LocalUsersConfig& cfg, const nlohmann::json& args) {
    const std::string name = str_arg(args, "name");
    if (!valid_name(name)) return op_error("INVALID_ARGS", "invalid 'name'");
    auto e = find_user(cfg, name);
    if (!e) return op_error("USER_NOT_FOUND", "no such user: " + name);
    const auto groups = read_groups(cfg);
    std::map<std::uint32_t, std::string> by_gid;
    for (const auto& g : groups) by_gid[g.gid] = g.name;
    std::vector<std::string> list;
    if (auto it = by_gid.find(e->gid); it != by_gid.end()) list.push_back(it->second);
    for (const auto& g : groups) {
        const bool member = std::find(g.members.begin(), g.members.end(), name) != g.members.end();
        if (member && std::find(list.begin(), list.end(), g.name) == list.end())
            list.push_back(g.name);
    }
    return rmm_base::json::dump(user_json<OrderedJson>(*e, read_locks(cfg), &list));
}

OpResult create_user(const LocalUsersConfig& cfg, const nlohmann::json& args) {
    const std::string name = str_arg(args, "name");
    if (!valid_name(name)) return op_error("INVALID_ARGS", "invalid 'name'");
    const std::string full = str_arg(args, "fullName");
    bool full_ok = full.size() <= 256;
    for (unsigned char c : full) full_ok = full_ok && c >= 32 && c != ',' && c != ':';
    if (!full_ok) return op_error("INVALID_ARGS", "invalid 'fullName'");
    std::vector<std::string> groups;
    if (args.is_object()) {
        auto it = args.find("groups");
        if (it != args.end() && it->is_array()) {
            for (const auto& g : *it)
                if (g.is_string()) groups.push_back(g.get<std::string>());
        }
    }
    for (const auto& g : groups)
        if (!valid_name(g)) return op_error("INVALID_ARGS", "invalid group in 'groups'");
    const std::string password = str_arg(args, "password");
    std::vector<std::string> a = {"-m", "-s", "/bin/bash"};
    if (!full.empty()) {
        a.push_back("-c");
        a.push_back(full);
    }
    if (!groups.empty()) {
        std::string joined;
        for (const auto& g : groups) joined += (joined.empty() ? "" : ",") + g;
        a.push_back("-G");
        a.push_back(joined);
    }
    a.push_back(name);
    if (auto r = run_tool(cfg, "CREATE_USER_FAILED", "useradd", a); !r)
        return tl::unexpected(r.error());
    // The password rule applies at the password step: the account stays without one when
    // the password breaks it.
    if (!password.empty()) {
        if (auto r = reset_password(cfg, name, password); !r) return tl::unexpected(r.error());
    }
    return ok();
}

OpResult delete_user(const LocalUsersConfig& cfg, const nlohmann::json& args) {
    const std::string name = str_arg(args, "name");
    if (!valid_name(name)) return op_error("INVALID_ARGS", "invalid 'name'");
    auto e = guard_account(cfg, name, "delete", "refusing to delete root");
    if (!e) return tl::unexpected(e.error());
    std::vector<std::string> a;
    if (bool_arg(args, "removeHome")) a.push_back("-r");
    a.push_back(name);
    if (auto r = run_tool(cfg, "DELETE_USER_FAILED", "userdel", a); !r)
        return tl::unexpected(r.error());
    return ok();
}

// enable, disable: any valid name, system accounts and root included.
OpResult simple_user_op(const LocalUsersConfig& cfg, const nlohmann::json& args,
                        const std::string& code, const std::string& flag) {
    const std::string name = str_arg(args, "name");
    if (!valid_name(name)) return op_error("INVALID_ARGS", "invalid 'name'");
    if (auto r = run_tool(cfg, code, "usermod", {flag, name}); !r) return tl::unexpected(r.error());
    return ok();
}

// faillock, else pam_tally2; answered as done once the name is valid, whatever they did.
OpResult unlock(const LocalUsersConfig& cfg, const nlohmann::json& args) {
    const std::string name = str_arg(args, "name");
    if (!valid_name(name)) return op_error("INVALID_ARGS", "invalid 'name'");
    if (!run_tool(cfg, "UNLOCK_FAILED", "faillock", {"--user", name, "--reset"}))
        (void)run_tool(cfg, "UNLOCK_FAILED", "pam_tally2", {"--user", name, "--reset"});
    return ok();
}

OpResult group_membership(const LocalUsersConfig& cfg, const nlohmann::json& args, bool add) {
    const std::string user = str_arg(args, "user");
    const std::string group = str_arg(args, "group");
    if (!valid_name(user) || !valid_name(group))
        return op_error("INVALID_ARGS", "invalid 'user'/'group'");
    auto r = add ? run_tool(cfg, "ADD_GROUP_FAILED", "usermod", {"-aG", group, user})
                 : run_tool(cfg, "REMOVE_GROUP_FAILED", "gpasswd", {"-d", user, group});
    if (!r) return tl::unexpected(r.error());
    return ok();
}

OpResult create_group(const LocalUsersConfig& cfg, const nlohmann::json& args) {
    const std::string group = str_arg(args, "group");
    if (!valid_name(group)) return op_error("INVALID_ARGS", "invalid 'group'");
    if (auto r = run_tool(cfg, "CREATE_GROUP_FAILED", "groupadd", {group}); !r)
        return tl::unexpected(r.error());
    return ok();
}

OpResult delete_group(const LocalUsersConfig& cfg, const nlohmann::json& args) {
    const std::string group = str_arg(args, "group");
    if (!valid_name(group)) return op_error("INVALID_ARGS", "invalid 'group'");
    if (group == "root") return op_error("ACCESS_DENIED", "refusing to delete the root group");
    if (auto r = run_tool(cfg, "DELETE_GROUP_FAILED", "groupdel", {group}); !r)
        return tl::unexpected(r.error());
    return ok();
}

OpResult reset_password_op(const LocalUsersConfig& cfg, const nlohmann::json& args) {
    const std::string name = str_arg(args, "name");
    if (!valid_name(name)) return op_error("INVALID_ARGS", "invalid 'name'");
    const std::string password = str_arg(args, "newPassword");
    if (password.empty()) return op_error("INVALID_ARGS", "newPassword required");
    if (!password_ok(password))
        return op_error("INVALID_ARGS", "password contains invalid characters");
    auto e = guard_account(cfg, name, "reset", "refusing to reset root password");
    if (!e) return tl::unexpected(e.error());
    if (auto r = reset_password(cfg, name, password); !r) return tl::unexpected(r.error());
    if (bool_arg(args, "mustChangeAtLogon")) {
        auto r = run_tool(cfg, "RESET_PASSWORD_FAILED", "chage", {"-d", "0", name});
        if (!r)
            return op_error("RESET_PASSWORD_FAILED",
                            "password changed, but forcing a change at next logon failed: " +
                                r.error().message);
    }
    return ok();
}

}  // namespace

bool valid_name(std::string_view name) {
    if (name.empty() || name.size() > 32) return false;
    std::string_view body = name;
    if (body.back() == '$') body.remove_suffix(1);
    if (body.empty() || body.front() == '-') return false;
    for (char c : body) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::optional<std::string> gecos_full_name(std::string_view gecos) {
    auto comma = gecos.find(',');
    std::string full = detail::trimmed(gecos.substr(0, comma));
    if (full.empty()) return std::nullopt;
    return full;
}

OpResult run_op(std::string_view op, const nlohmann::json& args, const LocalUsersConfig& config) {
    if (op == "list_users") return list_users(config);
    if (op == "list_groups") return list_groups(config);
    if (op == "get_user") return get_user(config, args);
    if (op == "create_user") return create_user(config, args);
    if (op == "delete_user") return delete_user(config, args);
    if (op == "enable") return simple_user_op(config, args, "ENABLE_FAILED", "-U");
    if (op == "disable") return simple_user_op(config, args, "DISABLE_FAILED", "-L");
    if (op == "unlock") return unlock(config, args);
    if (op == "add_group") return group_membership(config, args, true);
    if (op == "remove_group") return group_membership(config, args, false);
    if (op == "create_group") return create_group(config, args);
    if (op == "delete_group") return delete_group(config, args);
    if (op == "reset_password") return reset_password_op(config, args);
    return op_error("UNSUPPORTED_OP", "localusers op '" + std::string(op) + "' not supported");
}

}  // namespace rmm_services_linux::localusers_dispatch
