// Launch of a script's interpreter: the account, the exact environment, and a child that
// is inside its control group and running as the target account before its first
// instruction. `build_env` is also the base of the terminal environment.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include <rmm_base/sandbox/cgroup.hpp>
#include <rmm_base/sandbox/error.hpp>
#include <rmm_base/sandbox/types.hpp>

namespace rmm_base::sandbox::spawn {

// The policy's interpreter path for the request's shell (not checked here).
std::string resolve_interpreter_path(const types::ExecutionPolicy& policy,
                                     const types::ExecSpec& spec);

// The account's groups as the group database gives them (primary group included):
// "spawn: getgrouplist: {}".
[[nodiscard]] tl::expected<std::vector<gid_t>, Error> resolve_supplementary_groups(
    const char* user, gid_t primary_gid);

// PATH, LANG, LC_ALL, HOME, USER, SHELL when whitelisted, then the request's variables
// (which replace a built-in of the same name).
std::map<std::string, std::string> build_env(const types::ExecutionPolicy& policy,
                                             const types::ExecSpec& spec, std::string_view home,
                                             std::string_view interpreter);

// An owned descriptor.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();
    int get() const noexcept { return fd_; }
    int release() noexcept {
        const int f = fd_;
        fd_ = -1;
        return f;
    }
    explicit operator bool() const noexcept { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

// A started interpreter: its pid, a pidfd for waiting, and the read ends of its standard
// output and standard error. The child is neither killed nor reaped by this value.
struct Launched {
    pid_t pid = -1;
    Fd pidfd;
    Fd stdout_fd;
    Fd stderr_fd;
};

// Starts the interpreter for `spec` as its target account inside `scope`, with standard
// input from /dev/null, its own process group and the home directory as working
// directory. The body is handed over in a sealed memory file ("/proc/self/fd/N"), never
// on the command line (pwsh still gets "-c"). Errors begin "spawn: ".
[[nodiscard]] tl::expected<Launched, Error> spawn(const types::ExecutionPolicy& policy,
                                                  const types::ExecSpec& spec,
                                                  const cgroup::Scope& scope,
                                                  const std::string& interpreter);

}  // namespace rmm_base::sandbox::spawn
