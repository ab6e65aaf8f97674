// The machine's processes as tests look at them: command lines read without failing on
// processes that end meanwhile, ancestry, and a watch for a secret on a command line.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace rmm_testing {

struct ProcessCommandLine {
    pid_t pid = 0;
    std::string cmdline;  // as /proc gives it: arguments separated by NUL bytes
};

// The whole of a file under /proc ("/proc/<pid>/stat"), read with plain reads; nothing when it
// cannot be opened or read. A process that is gone, or ends while its file is read (the kernel
// then fails the read with ESRCH), reads as nothing: never an exception, never an error.
std::optional<std::string> read_proc_file(const std::string& path);

// Every process whose command line can be read now; processes that end or cannot be read
// meanwhile are passed over.
std::vector<ProcessCommandLine> process_command_lines();

// Whether `pid` is running, or stopped: neither gone nor a zombie waiting for its parent.
bool process_alive(pid_t pid);

// Whether `pid` is this process or one of its descendants. A process that is gone before its
// parent could be read counts as one (a watch never misses a leak that way).
bool descends_from_this_process(pid_t pid);

// Scans the command lines of this process's descendants every 2 ms until stopped: other test
// programs on the machine may put the same text on their own command lines.
class CommandLineWatch {
  public:
    explicit CommandLineWatch(std::string needle);
    ~CommandLineWatch();
    CommandLineWatch(const CommandLineWatch&) = delete;
    CommandLineWatch& operator=(const CommandLineWatch&) = delete;
    // Stops the scan; whether the needle was seen.
    bool stop();

  private:
    std::string needle_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> seen_{false};
    std::thread thread_;
};

}  // namespace rmm_testing
