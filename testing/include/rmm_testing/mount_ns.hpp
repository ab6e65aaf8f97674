// Runs a program in a private mount namespace where the product's fixed directories
// (/etc/opt/veltrane, /var/opt/veltrane, /opt/veltrane, /var/lib/veltrane-agent) are
// fresh tmpfs mounts, so end-to-end tests never touch the host's files. Needs root.
//
//   rmm_testing::MountNsProcess p({.program = VAS_BINARY, .args = {"daemon"}});
//   p.stage_file("/etc/opt/veltrane/agent-server/identity.json", "{...}");
//   ASSERT_TRUE(p.start());
//   ...
//   p.signal(SIGTERM);
//   auto status = p.wait_for_exit(std::chrono::seconds(30));
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace rmm_testing {

// `s` single-quoted for /bin/sh (for the setup commands).
std::string sh_quote(const std::string& s);

// The directories laid over with tmpfs, in mount order.
const std::vector<std::string>& product_roots();

// True when namespaces can be made here (root and `unshare` present); the reason otherwise.
std::optional<std::string> mount_ns_unavailable();

struct MountNsOptions {
    std::string program;
    std::vector<std::string> args;
    // The child's whole environment ("KEY=VALUE"); empty means a minimal PATH only.
    std::vector<std::string> env;
    // Shell commands run inside the namespace after the mounts and staging, before the
    // program starts (for example to make a directory read-only).
    std::vector<std::string> setup;
};

class MountNsProcess {
  public:
    explicit MountNsProcess(MountNsOptions options);
    ~MountNsProcess();  // SIGKILL and reap when still running; removes the work directory
    MountNsProcess(const MountNsProcess&) = delete;
    MountNsProcess& operator=(const MountNsProcess&) = delete;

    // A file placed in the namespace before start; `path` must lie under a product root.
    void stage_file(const std::string& path, const std::string& content, mode_t mode = 0644);

    // Starts the program (stdout and stderr go to files of the work directory).
    bool start();
    pid_t pid() const noexcept { return pid_; }
    bool signal(int sig) const;
    // Waits for the exit; the exit code (128 + signal when killed), or none on timeout.
    std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);
    bool running();

    // Waits until the program has a handler installed for `sig` (SigCgt of /proc/PID/status).
    bool wait_for_signal_caught(int sig, std::chrono::milliseconds timeout) const;

    std::string stdout_text() const;
    std::string stderr_text() const;
    // Waits until standard output contains `needle`; false on timeout.
    bool wait_for_stdout(const std::string& needle, std::chrono::milliseconds timeout) const;

    const std::filesystem::path& work_dir() const noexcept { return work_; }

  private:
    MountNsOptions options_;
    std::filesystem::path work_;
    pid_t pid_ = -1;
    std::optional<int> exit_;
};

}  // namespace rmm_testing
