#include "../text_util.hpp"
#include "probe_run.hpp"
#include "rmm_platform_linux/security/posture.hpp"

namespace rmm_platform_linux::security::luks {

using namespace rmm_platform_linux::detail;

tl::expected<std::vector<LuksDeviceInfo>, RmmError> parse_crypttab(
    const std::filesystem::path& path) {
    if (!fsread::exists(path)) return std::vector<LuksDeviceInfo>{};
    auto text = fsread::read_text(path);
    if (!text) return tl::unexpected(RmmError::io(text.error()));
    std::vector<LuksDeviceInfo> devices;
    for (auto raw : split_lines(*text)) {
        auto line = trim(raw);
        if (line.empty() || line.front() == '#') continue;
        auto words = split_ws(line);
        if (words.size() < 2) continue;
        LuksDeviceInfo d;
        d.mapper_name = std::string(words[0]);
        d.source_device = std::string(words[1]);
        devices.push_back(std::move(d));
    }
    return devices;
}

std::optional<LuksHeader> parse_luks_dump(std::string_view dump) {
    std::optional<std::string> cipher;
    std::optional<std::uint32_t> bits;
    std::optional<std::uint32_t> version;
    auto rest_of = [](std::string_view line, std::string_view key) {
        return trim(line.substr(key.size()));
    };
    for (auto raw : split_lines(dump)) {
        auto line = trim(raw);
        if (starts_with(line, "Cipher name:")) {
            auto words = split_ws(rest_of(line, "Cipher name:"));
            if (words.empty()) continue;
            std::string joined;
            for (auto w : words) {
                if (!joined.empty()) joined += '-';
                joined += w;
            }
            cipher = std::move(joined);
        } else if (starts_with(line, "Cipher mode:")) {
            if (cipher && cipher->find('-') == std::string::npos)
                *cipher += "-" + std::string(rest_of(line, "Cipher mode:"));
        } else if (starts_with(line, "MK bits:")) {
            bits = parse_u32(rest_of(line, "MK bits:"));
        } else if (starts_with(line, "Version:")) {
            version = parse_u32(rest_of(line, "Version:"));
        }
    }
    if (!cipher || !bits || !version) return std::nullopt;
    return LuksHeader{*cipher, *bits, *version};
}

void enrich_device(const HostContext& ctx, LuksDeviceInfo& device) {
    const auto mapper = ctx.path("/dev/mapper") / device.mapper_name;
    if (!fsread::exists(mapper)) {
        device.active = false;
    } else {
        auto out = security::detail::run_probe(
            ctx, cmd_util::Command("dmsetup", {"info", device.mapper_name}));
        if (out)
            device.active = out->status.success();
        else if (out.error().kind() == rmm_common::error::RmmErrorKind::Timeout)
            device.active = false;  // a probe that never answered is a negative answer
        else
            device.active = fsread::exists(mapper);
    }
    if (!starts_with(device.source_device, "/dev/")) return;
    auto dump = security::detail::run_probe(
        ctx, cmd_util::Command("cryptsetup", {"luksDump", device.source_device}));
    if (!dump || !dump->status.success()) return;
    if (auto header = parse_luks_dump(utf8_lossy(dump->stdout_bytes))) {
        device.cipher = header->cipher;
        device.key_size_bits = header->key_size_bits;
        device.version = header->version;
    }
}

}  // namespace rmm_platform_linux::security::luks
