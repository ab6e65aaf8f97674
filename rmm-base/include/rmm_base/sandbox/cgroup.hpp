// Control-group scopes: one directory per script run or terminal session under a slice
// root, with the policy's limits, filled with the child's pid, killed as a whole, removed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include <rmm_base/sandbox/error.hpp>
#include <rmm_base/sandbox/types.hpp>

namespace rmm_base::sandbox::cgroup {

// Opens an existing file write-only (no create, truncate or append) and writes all of
// `text`: "cgroup: open {}: {}" / "cgroup: write {}: {}".
[[nodiscard]] tl::expected<void, Error> write_file(const std::filesystem::path& path,
                                                   std::string_view text);

// The texts written into a scope (64-bit arithmetic).
std::string memory_max_text(std::uint64_t memory_max_mb);
std::string cpu_max_text(std::uint32_t cpu_max_pct);

// Why the host's control groups cannot confine runs (cgroup v2 at `base` with the memory,
// pids and cpu controllers); none when they can.
std::optional<std::string> unavailable_reason(const std::filesystem::path& base = "/sys/fs/cgroup");

// True when `dir` lies on a cgroup2 file system.
bool is_cgroup2_dir(const std::filesystem::path& dir);

class Scope {
  public:
    // The most of cgroup.procs the fallback kill reads: far above a real group's list (a
    // script's pids.max is a few hundred), far below what would stall a drop.
    static constexpr std::size_t kMaxProcsBytes = 1 << 20;

    // Creates the root and its parents, then asks the parent and the root to delegate the
    // memory, pids and cpu controllers (those writes may fail silently).
    [[nodiscard]] static tl::expected<void, Error> ensure_root(const std::filesystem::path& root);
    // "execution-{id}.scope" under `root` with memory.max, cpu.max and pids.max written. A
    // directory made here that could not be filled is removed again.
    [[nodiscard]] static tl::expected<Scope, Error> create(const std::filesystem::path& root,
                                                           std::string_view id,
                                                           const types::CgroupLimits& limits);

    // A scope over an existing group directory, with nothing written (for groups whose
    // limits are set elsewhere).
    static Scope adopt(std::filesystem::path dir, std::string id) {
        return Scope(std::move(dir), std::move(id));
    }

    Scope(Scope&& o) noexcept;
    Scope& operator=(Scope&& o) noexcept;
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    // kill_all, then remove.
    ~Scope();

    const std::filesystem::path& dir() const noexcept { return dir_; }
    const std::string& id() const noexcept { return id_; }
    std::filesystem::path procs_path() const { return dir_ / "cgroup.procs"; }

    [[nodiscard]] tl::expected<void, Error> add_pid(std::uint32_t pid) const;
    // cgroup.kill when the kernel has it, else SIGKILL to each pid of cgroup.procs (read only
    // when it is a regular file, and at most kMaxProcsBytes of it).
    [[nodiscard]] tl::expected<void, Error> kill_all() const;
    // rmdir; a failure other than "not found" is logged as cgroup.remove.warn.
    void remove() const;

  private:
    Scope(std::filesystem::path dir, std::string id) : dir_(std::move(dir)), id_(std::move(id)) {}
    std::filesystem::path dir_;
    std::string id_;
};

}  // namespace rmm_base::sandbox::cgroup
