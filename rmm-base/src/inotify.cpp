#include "rmm_base/inotify.hpp"

#include <sys/inotify.h>

#include <utility>
#include <vector>

#include "rmm_base/fs.hpp"

namespace rmm_base::inotify {

void add_watches_recursive(int inotify_fd, const std::filesystem::path& root, std::uint32_t mask,
                           WatchTable& table) {
    std::vector<std::filesystem::path> stack{root};
    while (!stack.empty()) {
        const std::filesystem::path p = std::move(stack.back());
        stack.pop_back();
        const int wd = ::inotify_add_watch(inotify_fd, p.c_str(), mask);
        if (wd >= 0) table[wd] = p;
        std::vector<std::filesystem::path> entries;
        if (!rmm_base::fs::list_dir(p, entries)) continue;
        for (auto& entry : entries) {
            if (rmm_base::fs::is_dir_no_follow(entry)) stack.push_back(std::move(entry));
        }
    }
}

}  // namespace rmm_base::inotify
