// Helpers of the tests that run inside the private namespaces of in_private_ns.sh.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

namespace fwtest {

// Standard output of `/bin/sh -c cmd`.
inline std::string sh(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    std::array<char, 4096> buf{};
    std::size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    ::pclose(p);
    return out;
}

// Exit status of `/bin/sh -c cmd`.
inline int sh_status(const std::string& cmd) {
    const int st = std::system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// iptables-save and ip6tables-save without their dated comment lines.
inline std::string iptables_state() {
    return sh("{ iptables-save; ip6tables-save; } | grep -v '^#'");
}

// True when this process runs in the wrapper's namespaces (its tmpfs "fwtest" on /mnt):
// the tests refuse to touch a firewall anywhere else.
inline bool in_test_namespace() {
    return sh("grep -c '^fwtest /mnt tmpfs' /proc/self/mounts").rfind("1", 0) == 0;
}

// A child that dies with this process (SIGKILL at the parent's death).
inline pid_t spawn_child(const std::vector<std::string>& argv) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

inline void stop_child(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    int st = 0;
    ::waitpid(pid, &st, 0);
}

}  // namespace fwtest
