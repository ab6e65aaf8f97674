// What the host readers read the host through (one context for every reader of this
// component): a root prefix for /proc, /sys, /etc, /run and /var; the command source for
// programs; the filesystem probe for stat/statvfs; the periods they wait; and the agent's
// PATH for the program searches. Production uses the defaults and the settings' PATH; tests
// point them at fixtures and canned outputs.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include <rmm_agent_api/time_source.hpp>
#include <rmm_common/error.hpp>

#include "rmm_platform_linux/cmd_util.hpp"

namespace rmm_platform_linux {

using rmm_common::error::RmmError;

// Maps the host's absolute paths under a prefix (empty: the real root).
class HostRoot {
  public:
    HostRoot() = default;
    explicit HostRoot(std::filesystem::path prefix) : prefix_(std::move(prefix)) {}

    std::filesystem::path operator()(std::string_view absolute) const;
    const std::filesystem::path& prefix() const noexcept { return prefix_; }

  private:
    std::filesystem::path prefix_;
};

// Filesystem status of one mount point.
struct FsUsage {
    std::uint64_t fragment_size = 0;
    std::uint64_t blocks = 0;
    std::uint64_t blocks_available = 0;  // to unprivileged users
};

// stat/statvfs of mount points (the paths are the host's own, not under the root prefix).
class FilesystemProbe {
  public:
    virtual ~FilesystemProbe() = default;
    // The device number of the path, or nothing when its status cannot be read.
    virtual std::optional<std::uint64_t> device_of(const std::string& path) = 0;
    // The filesystem statistics, or nothing when they cannot be read.
    virtual std::optional<FsUsage> usage_of(const std::string& path) = 0;
};

// The real system calls.
std::shared_ptr<FilesystemProbe> system_filesystem_probe();

struct CollectorTiming {
    // Between the two /proc/stat readings of a first CPU measurement.
    std::chrono::milliseconds cpu_resample{200};
    // Between the two process samples of the top-process list.
    std::chrono::milliseconds process_sample{250};
    // Limit on stat/statvfs of a network filesystem.
    std::chrono::milliseconds network_fs_timeout{5000};
    // Deadline of the inventory probes (findmnt, tune2fs, smartctl) and the unit listing.
    std::chrono::milliseconds probe_deadline{15'000};
};

struct HostContext {
    HostRoot root;
    std::shared_ptr<cmd_util::CommandSource> commands = cmd_util::system_command_source();
    std::shared_ptr<FilesystemProbe> filesystems = system_filesystem_probe();
    CollectorTiming timing;
    // The clock of snapshot timestamps (wall) and of rate intervals (monotonic).
    const rmm_agent_api::TimeSource* time = &rmm_agent_api::system_time();
    // The agent's PATH (read with its settings), where the container runtimes and the
    // antivirus scanner are looked for; none when it is unset.
    std::optional<std::string> search_path;

    std::filesystem::path path(std::string_view absolute) const { return root(absolute); }
    // The command source (the system one when none is set).
    cmd_util::CommandSource& source() const;
};

namespace fsread {

// The whole file as bytes.
[[nodiscard]] tl::expected<std::string, rmm_common::error::IoError> read_bytes(
    const std::filesystem::path& p);
// The whole file as UTF-8 text; invalid UTF-8 is an error ("stream did not contain valid UTF-8").
[[nodiscard]] tl::expected<std::string, rmm_common::error::IoError> read_text(
    const std::filesystem::path& p);
// read_text or nothing.
std::optional<std::string> read_text_opt(const std::filesystem::path& p);
// Metadata readable (symbolic links followed, any kind of file).
bool exists(const std::filesystem::path& p);
// Entry names of a directory in the order the directory yields them, or the error.
[[nodiscard]] tl::expected<std::vector<std::string>, rmm_common::error::IoError> list_dir(
    const std::filesystem::path& p);

}  // namespace fsread

}  // namespace rmm_platform_linux
