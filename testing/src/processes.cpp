#include "rmm_testing/processes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

namespace rmm_testing {

std::optional<std::string> read_proc_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

bool process_alive(pid_t pid) {
    const auto text = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
    if (!text) return false;
    const auto close = text->rfind(')');
    return close != std::string::npos && close + 2 < text->size() && (*text)[close + 2] != 'Z';
}

std::vector<ProcessCommandLine> process_command_lines() {
    std::vector<ProcessCommandLine> out;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        auto text = read_proc_file("/proc/" + name + "/cmdline");
        if (!text || text->empty()) continue;
        out.push_back({static_cast<pid_t>(std::atoi(name.c_str())), std::move(*text)});
    }
    return out;
}

bool descends_from_this_process(pid_t pid) {
    const pid_t self = ::getpid();
    for (int hops = 0; pid > 1 && hops < 64; ++hops) {
        if (pid == self) return true;
        const auto stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
        if (!stat) return true;
        const auto close = stat->rfind(')');
        if (close == std::string::npos || close + 4 >= stat->size()) return true;
        // After "pid (comm) " come the state and the parent's pid.
        pid = static_cast<pid_t>(std::atoi(stat->c_str() + close + 4));
    }
    return pid == self;
}

CommandLineWatch::CommandLineWatch(std::string needle) : needle_(std::move(needle)) {
    thread_ = std::thread([this] {
        while (!stop_) {
            for (const auto& p : process_command_lines()) {
                if (p.cmdline.find(needle_) != std::string::npos &&
                    descends_from_this_process(p.pid))
                    seen_ = true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
}

CommandLineWatch::~CommandLineWatch() {
    (void)stop();
}

bool CommandLineWatch::stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return seen_;
}

}  // namespace rmm_testing
