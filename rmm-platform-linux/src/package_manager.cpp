#include "rmm_platform_linux/package_manager.hpp"

#include <sys/stat.h>

#include <array>
#include <fstream>
#include <sstream>
#include <vector>

#include <rmm_base/text.hpp>
#include <rmm_common/os_release.hpp>

namespace rmm_platform_linux::package_manager {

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

}  // namespace

bool binary_on_path(std::string_view program, const std::optional<std::string>& path_env) {
    std::string search = path_env.value_or(std::string(kDefaultPath));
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

PackageManager decide(std::string_view id_in, std::string_view id_like_in, bool apt_get_present,
                      bool dnf_or_yum_present, bool zypper_present) {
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
    if (in(kApt, id)) return PackageManager::Apt;
    if (in(kDnf, id)) return PackageManager::Dnf;
    if (in(kZypper, id)) return PackageManager::Zypper;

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
    if (any({"debian", "ubuntu"})) return PackageManager::Apt;
    if (any({"rhel", "fedora", "centos"})) return PackageManager::Dnf;
    if (any({"suse", "opensuse"})) return PackageManager::Zypper;
    if (any({"sles"})) return PackageManager::Zypper;

    if (apt_get_present) return PackageManager::Apt;
    if (dnf_or_yum_present) return PackageManager::Dnf;
    if (zypper_present) return PackageManager::Zypper;
    return PackageManager::Apt;
}

PackageManager detect(const DetectConfig& config) {
    namespace osr = rmm_common::os_release;
    std::optional<std::string> text = read_utf8_file(config.os_release);
    if (!text) text = read_utf8_file(config.os_release_fallback);
    const osr::OsRelease os = osr::parse(text.value_or(std::string{}),
                                         {osr::Keys::Indented, osr::Quotes::DoubleThenSingle});
    const bool apt_get = binary_on_path("apt-get", config.path_env);
    const bool dnf_or_yum =
        binary_on_path("dnf", config.path_env) || binary_on_path("yum", config.path_env);
    const bool zypper = binary_on_path("zypper", config.path_env);
    return decide(os.id.value_or(""), os.id_like.value_or(""), apt_get, dnf_or_yum, zypper);
}

}  // namespace rmm_platform_linux::package_manager
