#include "rmm_platform_linux/osrelease.hpp"

#include "text_util.hpp"

namespace rmm_platform_linux::osrelease {

using namespace detail;

OsRelease parse(std::string_view text, Keys keys) {
    OsRelease out;
    for (std::string_view line : split_lines(text)) {
        std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view key = line.substr(0, eq);
        if (keys == Keys::Trimmed) key = trim(key);
        std::string_view value = trim(line.substr(eq + 1));
        while (!value.empty() && value.front() == '"') value.remove_prefix(1);
        while (!value.empty() && value.back() == '"') value.remove_suffix(1);
        if (key == "ID")
            out.id = std::string(value);
        else if (key == "VERSION_ID")
            out.version_id = std::string(value);
        else if (key == "PRETTY_NAME")
            out.pretty_name = std::string(value);
        else if (key == "VERSION_CODENAME")
            out.version_codename = std::string(value);
        else if (key == "NAME")
            out.name = std::string(value);
        else if (key == "VERSION")
            out.version = std::string(value);
    }
    return out;
}

std::optional<OsRelease> read(const HostRoot& root) {
    auto text = fsread::read_text_opt(root("/etc/os-release"));
    if (!text) return std::nullopt;
    return parse(*text);
}

}  // namespace rmm_platform_linux::osrelease
