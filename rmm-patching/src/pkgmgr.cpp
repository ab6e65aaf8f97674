#include "rmm_patching/pkgmgr.hpp"

#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <rmm_base/text.hpp>

#include "rmm_patching/linux_dnf.hpp"
#include "rmm_patching/linux_engine.hpp"
#include "rmm_patching/linux_zypper.hpp"

namespace rmm_patching::pkgmgr {

namespace {

constexpr std::string_view kDefaultPath = "/usr/bin:/bin:/usr/sbin:/sbin";

std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    std::string text = std::move(ss).str();
    if (!rmm_base::text::is_utf8(text)) return std::nullopt;
    return text;
}

std::string_view strip_all(std::string_view s, char c) {
    while (!s.empty() && s.front() == c) s.remove_prefix(1);
    while (!s.empty() && s.back() == c) s.remove_suffix(1);
    return s;
}

bool starts_with_then(std::string_view line, std::string_view name, char sep) {
    return line.size() > name.size() && line.substr(0, name.size()) == name &&
           line[name.size()] == sep;
}

}  // namespace

std::string_view to_text(PackageManagerKind kind) noexcept {
    switch (kind) {
        case PackageManagerKind::Apt:
            return "apt";
        case PackageManagerKind::Dnf:
            return "dnf";
        case PackageManagerKind::Zypper:
            return "zypper";
    }
    return "apt";
}

std::pair<std::string, std::string> parse_os_release_ids(std::string_view text) {
    std::string id;
    std::string id_like;
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        line = rmm_base::text::trim(line);
        auto value_of = [](std::string_view rest) {
            std::string_view v = rmm_base::text::trim(rest);
            v = strip_all(v, '"');
            v = strip_all(v, '\'');
            return std::string(v);
        };
        if (line.starts_with("ID=")) {
            id = value_of(line.substr(3));
        } else if (line.starts_with("ID_LIKE=")) {
            id_like = value_of(line.substr(8));
        }
    }
    return {std::move(id), std::move(id_like)};
}

bool binary_on_path(std::string_view program, const std::optional<std::string>& path_env) {
    std::string search;
    if (path_env) {
        search = *path_env;
    } else if (const char* env = std::getenv("PATH")) {
        search = env;
    } else {
        search = std::string(kDefaultPath);
    }
    if (!rmm_base::text::is_utf8(search)) search = std::string(kDefaultPath);
    std::string_view rest = search;
    for (;;) {
        std::size_t colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        std::filesystem::path candidate =
            std::filesystem::path(std::string(dir)) / std::string(program);
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0) return true;
        if (colon == std::string_view::npos) break;
        rest = rest.substr(colon + 1);
    }
    return false;
}

PackageManagerKind decide_kind(std::string_view id_in, std::string_view id_like_in,
                               bool apt_get_present, bool dnf_or_yum_present, bool zypper_present) {
    static constexpr std::array<std::string_view, 8> kApt = {
        "debian", "ubuntu", "devuan", "raspbian", "linuxmint", "pop", "kali", "elementary"};
    static constexpr std::array<std::string_view, 11> kDnf = {
        "rhel", "centos", "fedora", "rocky",      "almalinux", "ol",
        "amzn", "amazon", "oracle", "scientific", "cloudlinux"};
    static constexpr std::array<std::string_view, 6> kZypper = {
        "sles", "sled", "suse", "opensuse", "opensuse-leap", "opensuse-tumbleweed"};
    const std::string id = rmm_base::text::to_lower_ascii(rmm_base::text::trim(id_in));
    const std::string id_like = rmm_base::text::to_lower_ascii(id_like_in);
    auto in = [](const auto& table, std::string_view v) {
        for (auto t : table)
            if (t == v) return true;
        return false;
    };
    if (in(kApt, id)) return PackageManagerKind::Apt;
    if (in(kDnf, id)) return PackageManagerKind::Dnf;
    if (in(kZypper, id)) return PackageManagerKind::Zypper;

    std::vector<std::string_view> tokens;
    {
        std::string_view rest = id_like;
        auto is_space = [](char c) {
            return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
        };
        std::size_t i = 0;
        while (i < rest.size()) {
            while (i < rest.size() && is_space(rest[i])) ++i;
            std::size_t start = i;
            while (i < rest.size() && !is_space(rest[i])) ++i;
            if (i > start) tokens.push_back(rest.substr(start, i - start));
        }
    }
    auto any = [&](std::initializer_list<std::string_view> wanted) {
        for (auto t : tokens)
            for (auto w : wanted)
                if (t == w) return true;
        return false;
    };
    if (any({"debian", "ubuntu"})) return PackageManagerKind::Apt;
    if (any({"rhel", "fedora", "centos"})) return PackageManagerKind::Dnf;
    if (any({"suse", "opensuse"})) return PackageManagerKind::Zypper;
    if (any({"sles"})) return PackageManagerKind::Zypper;

    if (apt_get_present) return PackageManagerKind::Apt;
    if (dnf_or_yum_present) return PackageManagerKind::Dnf;
    if (zypper_present) return PackageManagerKind::Zypper;
    return PackageManagerKind::Apt;
}

PackageManagerKind detect_kind(const DetectConfig& config) {
    std::optional<std::string> text = read_utf8_file(config.os_release);
    if (!text) text = read_utf8_file(config.os_release_fallback);
    auto [id, id_like] = parse_os_release_ids(text.value_or(std::string{}));
    const bool apt_get = binary_on_path("apt-get", config.path_env);
    const bool dnf_or_yum =
        binary_on_path("dnf", config.path_env) || binary_on_path("yum", config.path_env);
    const bool zypper = binary_on_path("zypper", config.path_env);
    return decide_kind(id, id_like, apt_get, dnf_or_yum, zypper);
}

std::unique_ptr<LinuxPackageManager> make_engine(PackageManagerKind kind,
                                                 linux_types::EngineConfig engine) {
    switch (kind) {
        case PackageManagerKind::Dnf:
            return std::make_unique<linux_dnf::DnfPatchEngine>(std::move(engine));
        case PackageManagerKind::Zypper:
            return std::make_unique<linux_zypper::ZypperPatchEngine>(std::move(engine));
        case PackageManagerKind::Apt:
            break;
    }
    return std::make_unique<linux_engine::LinuxPatchEngine>(std::move(engine));
}

std::unique_ptr<LinuxPackageManager> detect(const DetectConfig& config,
                                            linux_types::EngineConfig engine) {
    return make_engine(detect_kind(config), std::move(engine));
}

bool rpm_reboot_heuristic(std::string_view package) {
    for (std::string_view base : {"kernel", "glibc", "systemd", "dbus"}) {
        if (package == base || starts_with_then(package, base, '-')) return true;
    }
    return false;
}

PatchSeverity severity_from_advisory(std::string_view severity) {
    const std::string s = rmm_base::text::to_lower_ascii(rmm_base::text::trim(severity));
    if (s == "critical") return PatchSeverity::Critical;
    if (s == "high" || s == "important") return PatchSeverity::High;
    if (s == "low" || s == "minor") return PatchSeverity::Low;
    return PatchSeverity::Medium;
}

std::vector<PatchInstallResult> compute_delta_results(const DeltaInstallInputs& in) {
    std::vector<PatchInstallResult> out;
    out.reserve(in.names.size());
    if (in.install_error) {
        for (const auto& name : in.names)
            out.push_back(PatchInstallResult{name, *in.install_error, false, false});
        return out;
    }
    for (std::size_t i = 0; i < in.names.size(); ++i) {
        const std::string& name = in.names[i];
        const std::optional<std::string> none;
        const auto& before = i < in.before.size() ? in.before[i] : none;
        const auto& after = i < in.after.size() ? in.after[i] : none;
        const bool changed = after.has_value() && (!before.has_value() || *before != *after);
        bool reboot = in.reboot_all;
        if (!reboot) {
            for (const auto& line : in.reboot_lines) {
                std::string_view l = line;
                if (l == name || starts_with_then(l, name, '-') || starts_with_then(l, name, '.')) {
                    reboot = true;
                    break;
                }
            }
        }
        PatchInstallResult r{name, std::nullopt, changed, reboot};
        if (!changed) {
            if (!in.output_snippet)
                r.error = "No version change detected for " + name;
            else
                r.error = "No version change for " + name + " (exit " +
                          std::to_string(in.exit_code) + "): " + *in.output_snippet;
        }
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace rmm_patching::pkgmgr
