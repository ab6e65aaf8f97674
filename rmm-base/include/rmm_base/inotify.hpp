// Directory watches for the inotify watchers: one watch per directory of a tree.
#pragma once

#include <cstdint>
#include <filesystem>
#include <unordered_map>

namespace rmm_base::inotify {

// Watch descriptor to the directory it was registered for.
using WatchTable = std::unordered_map<int, std::filesystem::path>;

// Watches `root` and every directory below it (depth-first, links not followed) on the
// inotify descriptor with `mask`, recording each watch in `table`. Directories that cannot be
// listed or watched are passed over; never fails.
void add_watches_recursive(int inotify_fd, const std::filesystem::path& root, std::uint32_t mask,
                           WatchTable& table);

}  // namespace rmm_base::inotify
