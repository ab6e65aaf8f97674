// Moves the test process (before it starts threads) into a private mount namespace with
// tmpfs over the given directories, so the tests can create the agent's directories, lay
// an overlay over /etc, and leave the host untouched.
#pragma once

#include <rmm_testing/mount_ns.hpp>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace rmm_services_linux::testing {

inline std::optional<std::string> private_mounts_unavailable() {
    return rmm_testing::mount_ns_unavailable();
}

inline void must_mount(int r, const std::string& what) {
    if (r != 0) throw std::runtime_error(what + ": " + std::strerror(errno));
}

// An overlay over `dir` whose upper layer lies on a fresh tmpfs: tools may write there
// (and rename over files) while the host's directory stays unchanged.
// The layers live on a tmpfs laid over /mnt inside the namespace.
inline void overlay(const std::string& dir) {
    static bool scratch = false;
    if (!scratch) {
        must_mount(rmm_testing::mount_fresh_tmpfs("/mnt"), "tmpfs /mnt");
        scratch = true;
    }
    const std::string base = "/mnt/overlay" + dir;
    std::filesystem::create_directories(base);
    std::filesystem::create_directories(base + "/upper");
    std::filesystem::create_directories(base + "/work");
    const std::string opts =
        "lowerdir=" + dir + ",upperdir=" + base + "/upper,workdir=" + base + "/work";
    must_mount(::mount("overlay", dir.c_str(), "overlay", 0, opts.c_str()), "overlay " + dir);
}

// Makes the missing directory `dir` in the namespace: in an overlay of its nearest existing
// parent (a directory right under / excepted), so that the host's tree stays as it was.
inline void make_dir_inside(const std::string& dir) {
    namespace fs = std::filesystem;
    if (fs::is_directory(dir)) return;
    fs::path parent = fs::path(dir).parent_path();
    while (!fs::is_directory(parent)) parent = parent.parent_path();
    if (parent != parent.root_path()) overlay(parent.string());
    fs::create_directories(dir);
}

// Enters the namespace (once per process) and lays tmpfs over each directory (a missing one
// is made inside the namespace first).
inline void enter_private_mounts(const std::vector<std::string>& tmpfs_dirs) {
    static bool entered = false;
    if (!entered) {
        must_mount(::unshare(CLONE_NEWNS), "unshare");
        must_mount(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), "private /");
        entered = true;
    }
    for (const auto& d : tmpfs_dirs) {
        make_dir_inside(d);
        must_mount(rmm_testing::mount_fresh_tmpfs(d), "tmpfs " + d);
    }
}

}  // namespace rmm_services_linux::testing
