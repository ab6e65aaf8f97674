// The log sources the agent may stream: a fixed allow-list of files and running containers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <rmm_common/types/json_fwd.hpp>

#include "rmm_platform_linux/host.hpp"

namespace rmm_platform_linux::log_sources {

struct AllowlistRow {
    std::string_view id;
    std::string_view path;
    std::string_view label;
};

extern const std::array<AllowlistRow, 10> kAllowlist;

// One discoverable source; JSON keys kind, id, label, present, sizeBytes, mtime, image.
struct LogSource {
    std::string kind;  // "file" or "docker"
    std::string id;
    std::string label;
    bool present = true;
    std::optional<std::uint64_t> size_bytes;
    std::optional<std::uint64_t> mtime;
    std::optional<std::string> image;
    bool operator==(const LogSource&) const = default;
};

void to_json(rmm_common::types::JsonTree& j, const LogSource& v);

struct DockerContainer {
    std::string id;
    std::string name;
    std::optional<std::string> image;
    bool operator==(const DockerContainer&) const = default;
};

std::optional<std::string_view> allowlist_label(std::string_view id);
std::optional<std::string_view> resolve_allowlist_path(std::string_view id);
bool is_valid_container_ref(std::string_view ref);

std::vector<DockerContainer> parse_docker_ps(std::string_view text);
std::vector<DockerContainer> list_docker_containers(const HostContext& ctx);
// Present allow-list files in table order, then the running containers.
std::vector<LogSource> discover_log_sources(const HostContext& ctx);

}  // namespace rmm_platform_linux::log_sources
