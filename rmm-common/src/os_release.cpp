#include "rmm_common/os_release.hpp"

#include <rmm_base/text.hpp>

namespace rmm_common::os_release {

namespace {

std::string_view strip_all(std::string_view s, char c) {
    while (!s.empty() && s.front() == c) s.remove_prefix(1);
    while (!s.empty() && s.back() == c) s.remove_suffix(1);
    return s;
}

std::optional<std::string>* slot_of(OsRelease& out, std::string_view key) {
    if (key == "ID") return &out.id;
    if (key == "VERSION_ID") return &out.version_id;
    if (key == "PRETTY_NAME") return &out.pretty_name;
    if (key == "VERSION_CODENAME") return &out.version_codename;
    if (key == "NAME") return &out.name;
    if (key == "VERSION") return &out.version;
    if (key == "ID_LIKE") return &out.id_like;
    return nullptr;
}

}  // namespace

OsRelease parse(std::string_view text, Rules rules) {
    OsRelease out;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (rules.keys == Keys::Indented) line = rmm_base::text::trim(line);
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view key = line.substr(0, eq);
        if (rules.keys == Keys::Trimmed) key = rmm_base::text::trim(key);
        std::optional<std::string>* slot = slot_of(out, key);
        if (slot == nullptr) continue;
        std::string_view value = strip_all(rmm_base::text::trim(line.substr(eq + 1)), '"');
        if (rules.quotes == Quotes::DoubleThenSingle) value = strip_all(value, '\'');
        *slot = std::string(value);
    }
    return out;
}

}  // namespace rmm_common::os_release
