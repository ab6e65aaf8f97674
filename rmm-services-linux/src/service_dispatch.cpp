#include "rmm_services_linux/service_dispatch.hpp"

#include <map>
#include <vector>

#include <rmm_base/json.hpp>
#include <rmm_base/process.hpp>
#include <rmm_base/text.hpp>

#include "text_util.hpp"

namespace rmm_services_linux::service_dispatch {
namespace {

namespace json = rmm_base::json;
namespace process = rmm_base::process;
using detail::split_lines;
using detail::trimmed;

constexpr std::size_t kMaxEntries = 5000;

struct CtlOutput {
    std::string out;
    std::string err;
    bool success = false;
    bool out_truncated = false;
    bool err_truncated = false;
};

OpError too_large(const ServiceOpsConfig& cfg, std::string_view verb, std::string_view stream) {
    return OpError{"SYSTEMCTL_OUTPUT_TOO_LARGE",
                   "systemctl " + std::string(verb) + " printed more than " +
                       std::to_string(cfg.output_cap) + " bytes on its " + std::string(stream)};
}

tl::expected<CtlOutput, OpError> systemctl(const ServiceOpsConfig& cfg, std::string_view verb,
                                           std::vector<std::string> args) {
    process::Command cmd{
        .program = cfg.systemctl, .args = std::move(args), .env = process::current_env()};
    process::Limits limits;
    limits.deadline = cfg.deadline;
    limits.stdout_cap = cfg.output_cap;
    limits.stderr_cap = cfg.output_cap;
    auto r = process::run(std::move(cmd), limits);
    if (!r) return op_error("SYSTEMD_UNAVAILABLE", "spawn systemctl: " + r.error().to_string());
    if (r->timed_out) {
        return op_error(
            "SYSTEMCTL_TIMEOUT",
            "systemctl " + std::string(verb) + " did not finish within " +
                std::to_string(
                    std::chrono::duration_cast<std::chrono::seconds>(cfg.deadline).count()) +
                " s");
    }
    return CtlOutput{rmm_base::text::to_utf8_lossy(r->stdout_bytes),
                     rmm_base::text::to_utf8_lossy(r->stderr_bytes), r->status.success(),
                     r->stdout_truncated, r->stderr_truncated};
}

json::OrderedJson entry(std::string name, std::string description, std::string status,
                        std::string start, std::string account, std::optional<std::uint32_t> pid,
                        std::string binary_path) {
    json::OrderedJson e;
    e["name"] = std::move(name);
    e["displayName"] = description;
    e["status"] = std::move(status);
    e["startType"] = std::move(start);
    e["account"] = std::move(account);
    e["pid"] = pid ? json::OrderedJson(*pid) : json::OrderedJson(nullptr);
    e["description"] = std::move(description);
    e["canStop"] = true;
    e["canPause"] = false;
    e["binaryPath"] = std::move(binary_path);
    return e;
}

OpResult list(const ServiceOpsConfig& cfg) {
    auto r = systemctl(
        cfg, "list-units",
        {"list-units", "--type=service", "--all", "--no-legend", "--plain", "--no-pager"});
    if (!r) return tl::unexpected(r.error());
    if (!r->success) {
        if (r->err_truncated) return tl::unexpected(too_large(cfg, "list-units", "standard error"));
        return op_error("SERVICE_LIST_FAILED", trimmed(r->err));
    }
    std::string_view out = r->out;
    if (r->out_truncated) {
        // Only whole lines count; the answer stands if the cut came after the line that
        // follows the last entry kept.
        const auto last_newline = out.rfind('\n');
        out = out.substr(0, last_newline == std::string_view::npos ? 0 : last_newline + 1);
    }
    json::OrderedJson services = json::OrderedJson::array();
    bool truncated = false;
    for (std::string_view line : split_lines(out)) {
        if (services.size() >= kMaxEntries) {
            truncated = true;
            break;
        }
        // Fields between runs of (Unicode) white space.
        auto f = rmm_base::text::split_ws(line);
        if (f.size() < 4) continue;
        std::string desc;
        for (std::size_t i = 4; i < f.size(); ++i) {
            if (i > 4) desc += ' ';
            desc += f[i];
        }
        services.push_back(
            entry(std::string(f[0]), desc, map_status(f[2]), "", "", std::nullopt, ""));
    }
    if (r->out_truncated && !truncated)
        return tl::unexpected(too_large(cfg, "list-units", "standard output"));
    json::OrderedJson doc;
    doc["services"] = std::move(services);
    doc["truncated"] = truncated;
    return json::dump(doc);
}

tl::expected<std::string, OpError> arg_name(const json::Json& args) {
    std::string raw;
    if (args.is_object()) {
        auto it = args.find("name");
        if (it != args.end() && it->is_string()) raw = it->get<std::string>();
    }
    auto v = validate_unit_name(raw);
    if (!v) return op_error("INVALID_ARGS", v.error());
    return *v;
}

std::optional<std::uint32_t> parse_pid(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        if (v > 0xffffffffu) return std::nullopt;
    }
    if (v == 0) return std::nullopt;
    return static_cast<std::uint32_t>(v);
}

OpResult query(const ServiceOpsConfig& cfg, const json::Json& args) {
    auto name = arg_name(args);
    if (!name) return tl::unexpected(name.error());
    auto r = systemctl(cfg, "show",
                       {"show", *name, "--no-pager",
                        "--property=Id,Description,ActiveState,SubState,MainPID,UnitFileState,"
                        "FragmentPath,User,LoadState"});
    if (!r) return tl::unexpected(r.error());
    if (r->out_truncated) return tl::unexpected(too_large(cfg, "show", "standard output"));
    std::map<std::string, std::string, std::less<>> kv;
    for (std::string_view line : split_lines(r->out)) {
        auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        kv[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
    }
    auto get = [&](const char* k) -> std::string {
        auto it = kv.find(k);
        return it == kv.end() ? std::string() : it->second;
    };
    if (get("LoadState") == "not-found")
        return op_error("SERVICE_NOT_FOUND", "no such unit: " + *name);
    std::optional<std::string_view> ufs;
    if (auto it = kv.find("UnitFileState"); it != kv.end()) ufs = it->second;
    const std::string id = get("Id");
    std::optional<std::uint32_t> pid;
    if (auto it = kv.find("MainPID"); it != kv.end()) pid = parse_pid(it->second);
    return json::dump(entry(id.empty() ? *name : id, get("Description"),
                            map_status(get("ActiveState")), start_type(ufs), get("User"), pid,
                            get("FragmentPath")));
}

OpResult control(const ServiceOpsConfig& cfg, const json::Json& args, const std::string& verb) {
    auto name = arg_name(args);
    if (!name) return tl::unexpected(name.error());
    auto r = systemctl(cfg, verb, {verb, *name});
    if (!r) return tl::unexpected(r.error());
    if (!r->success && r->err_truncated)
        return tl::unexpected(too_large(cfg, verb, "standard error"));
    if (!r->success)
        return op_error("SERVICE_CONTROL_FAILED",
                        "systemctl " + verb + " " + *name + ": " + trimmed(r->err));
    return std::string(kOkJson);
}

OpResult set_start_type(const ServiceOpsConfig& cfg, const json::Json& args) {
    auto name = arg_name(args);
    if (!name) return tl::unexpected(name.error());
    std::string wanted;
    if (auto it = args.find("startType"); it != args.end() && it->is_string())
        wanted = it->get<std::string>();
    if (wanted.empty()) return op_error("INVALID_ARGS", "set_start_type requires 'startType'");
    const bool disable = rmm_base::text::to_lower_ascii(wanted).find("disabl") != std::string::npos;
    const std::string verb = disable ? "disable" : "enable";
    auto r = systemctl(cfg, verb, {verb, *name});
    if (!r) return tl::unexpected(r.error());
    if (!r->success && r->err_truncated)
        return tl::unexpected(too_large(cfg, verb, "standard error"));
    if (!r->success)
        return op_error("SET_START_TYPE_FAILED",
                        "systemctl " + verb + " " + *name + ": " + trimmed(r->err));
    json::OrderedJson doc;
    doc["ok"] = true;
    doc["startType"] = disable ? "Disabled" : "Automatic";
    return json::dump(doc);
}

}  // namespace

tl::expected<std::string, std::string> validate_unit_name(std::string_view raw) {
    const std::string name(rmm_base::text::trim(raw));
    if (name.empty()) return tl::unexpected(std::string("service op requires a non-empty 'name'"));
    if (name.size() > 256) return tl::unexpected(std::string("service name too long"));
    if (name.front() == '-')
        return tl::unexpected(std::string("service name must not start with '-'"));
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == ':' || c == '.' || c == '_' || c == '@' ||
                        c == '-';
        if (!ok)
            return tl::unexpected(
                std::string("service name has invalid characters (allowed: A-Za-z0-9:._@-)"));
    }
    if (auto dot = name.rfind('.'); dot != std::string::npos) {
        static const char* const kSuffixes[] = {".service",   ".socket", ".device", ".mount",
                                                ".automount", ".swap",   ".target", ".path",
                                                ".timer",     ".slice",  ".scope"};
        const std::string_view suffix = std::string_view(name).substr(dot);
        bool known = false;
        for (const char* s : kSuffixes) known = known || suffix == s;
        if (!known) return tl::unexpected("unknown unit suffix '" + std::string(suffix) + "'");
    }
    return name;
}

std::string map_status(std::string_view active_state) {
    return active_state == "active" || active_state == "activating" ? "Running" : "Stopped";
}

std::string start_type(std::optional<std::string_view> s) {
    if (!s) return "";
    if (*s == "enabled" || *s == "enabled-runtime") return "Automatic";
    if (*s == "disabled" || *s == "masked" || *s == "masked-runtime") return "Disabled";
    if (*s == "static" || *s == "indirect" || *s == "generated") return "Manual";
    return std::string(*s);
}

OpResult run_op(std::string_view op, std::string_view args_json, const ServiceOpsConfig& config) {
    json::Json args = json::Json::object();
    if (auto parsed = json::parse_strict(args_json)) args = std::move(*parsed);
    if (op == "list") return list(config);
    if (op == "query") return query(config, args);
    if (op == "start" || op == "stop" || op == "restart")
        return control(config, args, std::string(op));
    if (op == "set_start_type") return set_start_type(config, args);
    if (op == "pause" || op == "continue")
        return op_error("UNSUPPORTED_OP", "systemd has no pause/continue for services");
    return op_error("UNSUPPORTED_OP", "service op '" + std::string(op) + "' not supported");
}

}  // namespace rmm_services_linux::service_dispatch
