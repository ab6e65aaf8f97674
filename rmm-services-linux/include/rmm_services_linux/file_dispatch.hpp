// The file operation (`cmd_file_op`): list, stat, mkdir, delete, rename, copy, move, upload,
// download, as the agent's own user. Synchronous; run on the blocking pool. Never logs.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <rmm_common/types/telemetry.hpp>

#include "rmm_services_linux/op_result.hpp"

namespace rmm_services_linux::file_dispatch {

using Drives = std::function<
    tl::expected<std::vector<rmm_common::types::telemetry::DiskMetrics>, std::string>()>;

struct FileOpsConfig {
    // The mounted file systems for the drive listing (the wiring gives the disk collector);
    // none when empty, and the listing holds the root alone.
    Drives drives;
};

// "/etc/../etc/./shadow" → "/etc/shadow": empty and "." components dropped, ".." removes
// the previous component (at the root it is dropped).
std::string lexical_form(std::string_view path);
// The secrets `download` refuses, and copy and move refuse as sources (on the lexical form,
// the real path and every entry of a tree; besides, by device and inode, so that a bind
// mount, a hard link or another mount namespace's view of one is refused as well):
// /etc/shadow, /etc/shadow-, /etc/gshadow, /etc/gshadow-, /etc/machine-id, and the agent's
// configuration and state directories with everything below them. A file shown through an
// overlay is judged by what backs it in the layers the overlay's mount names, looked up as the
// overlay looks it up; it is refused as well when those layers' paths no longer lead to what
// the overlay shows (a layer shadowed by a later mount, a file no layer holds as shown).
bool norm_is_denied(std::string_view normalized);
// Whether `normalized` is the agent's configuration or state directory or lies below it.
bool is_agent_path(std::string_view normalized);
// Whether the destination is the source or lies inside it (canonical paths).
bool is_same_or_nested(const std::string& src, const std::string& dst);

[[nodiscard]] OpResult run_op(std::string_view op, std::string_view args_json,
                              const FileOpsConfig& config = {});

}  // namespace rmm_services_linux::file_dispatch
