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

#include <rmm_testing/mount_ns.hpp>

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

// iptables-save without its dated comment lines.
inline std::string iptables_state() {
    return sh("iptables-save | grep -v '^#'");
}

// True when this process runs in the wrapper's namespaces (its tmpfs "fwtest" on /mnt):
// the tests refuse to touch a firewall anywhere else.
inline bool in_test_namespace() {
    return sh("grep -c '^fwtest /mnt tmpfs' /proc/self/mounts").rfind('1', 0) == 0;
}

// Why a test runs outside the wrapper's namespaces: what stopped them being made.
inline std::string outside_namespace_reason() {
    return ::rmm_testing::mount_ns_unavailable().value_or(
        "not in the private namespaces of in_private_ns.sh");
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

// SIGKILL to every other process of this network namespace (the private one of the
// wrapper: whatever runs there was started by this test, e.g. a bus-activated helper).
inline void kill_namespace_strays() {
    const std::string self = sh("readlink /proc/self/ns/net");
    const std::string me = std::to_string(::getpid());
    const std::string list =
        sh("for p in /proc/[0-9]*; do n=$(readlink $p/ns/net 2>/dev/null) && "
           "echo \"${p#/proc/} $n\"; done");
    std::size_t pos = 0;
    while (pos < list.size()) {
        const auto end = list.find('\n', pos);
        const std::string line = list.substr(pos, end - pos);
        pos = end == std::string::npos ? list.size() : end + 1;
        const auto sp = line.find(' ');
        if (sp == std::string::npos) continue;
        const std::string pid = line.substr(0, sp);
        if (line.substr(sp + 1) + "\n" != self || pid == me) continue;
        const pid_t p = static_cast<pid_t>(std::stol(pid));
        if (p != ::getppid()) ::kill(p, SIGKILL);
    }
}

inline void stop_child(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    int st = 0;
    ::waitpid(pid, &st, 0);
}

}  // namespace fwtest
