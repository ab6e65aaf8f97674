#include "rmm_platform_linux/log_sources.hpp"
#include <rmm_base/json.hpp>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "text_util.hpp"

namespace rmm_platform_linux::log_sources {

using namespace detail;

const std::array<AllowlistRow, 10> kAllowlist = {{
    {"syslog", "/var/log/syslog", "System log"},
    {"auth", "/var/log/auth.log", "Auth log"},
    {"kern", "/var/log/kern.log", "Kernel log"},
    {"dpkg", "/var/log/dpkg.log", "dpkg"},
    {"apt_history", "/var/log/apt/history.log", "APT history"},
    {"ufw", "/var/log/ufw.log", "UFW firewall"},
    {"cloud_init", "/var/log/cloud-init.log", "cloud-init"},
    {"nginx_access", "/var/log/nginx/access.log", "nginx access"},
    {"nginx_error", "/var/log/nginx/error.log", "nginx error"},
    {"mysql_error", "/var/log/mysql/error.log", "MySQL error"},
}};

void to_json(rmm_common::types::JsonTree& j, const LogSource& v) {
    j = nlohmann::json::object();
    j["kind"] = v.kind;
    j["id"] = v.id;
    j["label"] = v.label;
    j["present"] = v.present;
    if (v.size_bytes) j["sizeBytes"] = *v.size_bytes;
    if (v.mtime) j["mtime"] = *v.mtime;
    if (v.image) j["image"] = *v.image;
}

std::optional<std::string_view> allowlist_label(std::string_view id) {
    for (const auto& row : kAllowlist)
        if (row.id == id) return row.label;
    return std::nullopt;
}

std::optional<std::string_view> resolve_allowlist_path(std::string_view id) {
    for (const auto& row : kAllowlist)
        if (row.id == id) return row.path;
    return std::nullopt;
}

bool is_valid_container_ref(std::string_view ref) {
    if (ref.empty() || ref.size() > 128) return false;
    auto alnum = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    if (!alnum(ref[0])) return false;
    for (char c : ref)
        if (!alnum(c) && c != '_' && c != '.' && c != '-') return false;
    return true;
}

std::vector<DockerContainer> parse_docker_ps(std::string_view text) {
    std::vector<DockerContainer> out;
    for (std::string_view raw : split_lines(text)) {
        std::string_view line = trim(raw);
        if (line.empty()) continue;
        auto row = rmm_base::json::parse_bounded(line).value_or(
            nlohmann::json(nlohmann::json::value_t::discarded));
        if (row.is_discarded() || !row.is_object()) continue;
        auto id = row.find("ID");
        if (id == row.end() || !id->is_string() || id->get_ref<const std::string&>().empty())
            continue;
        DockerContainer c;
        c.id = id->get<std::string>();
        if (auto names = row.find("Names"); names != row.end() && names->is_string()) {
            const auto& n = names->get_ref<const std::string&>();
            c.name = std::string(trim(std::string_view(n).substr(0, n.find(','))));
        }
        if (c.name.empty()) c.name = c.id;
        if (auto image = row.find("Image"); image != row.end() && image->is_string() &&
                                            !image->get_ref<const std::string&>().empty())
            c.image = image->get<std::string>();
        out.push_back(std::move(c));
    }
    return out;
}

std::vector<DockerContainer> list_docker_containers(const HostContext& ctx) {
    auto out = cmd_util::run_plain(*ctx.commands,
                                   cmd_util::Command("docker", {"ps", "--format", "{{json .}}"}));
    if (!out) return {};
    return parse_docker_ps(*out);
}

std::vector<LogSource> discover_log_sources(const HostContext& ctx) {
    std::vector<LogSource> out;
    for (const auto& row : kAllowlist) {
        struct stat st {};
        if (::stat(ctx.path(row.path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        LogSource s;
        s.kind = "file";
        s.id = std::string(row.id);
        s.label = std::string(row.label);
        s.size_bytes = static_cast<std::uint64_t>(st.st_size);
        if (st.st_mtim.tv_sec >= 0) s.mtime = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
        out.push_back(std::move(s));
    }
    for (auto& c : list_docker_containers(ctx)) {
        LogSource s;
        s.kind = "docker";
        s.id = std::move(c.id);
        s.label = std::move(c.name);
        s.image = std::move(c.image);
        out.push_back(std::move(s));
    }
    return out;
}

}  // namespace rmm_platform_linux::log_sources
