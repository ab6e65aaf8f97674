// The tests' launcher ends what a test leaves running, names it and fails the test, and keeps
// the host's /etc out of a test's reach; the namespace runner ends what its program started
// with it; an agent's world stages files only on its namespace's own mounts.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sched.h>
#include <sys/mount.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rmm_testing/agent_world.hpp"
#include "rmm_testing/eventually.hpp"
#include "rmm_testing/mount_ns.hpp"
#include "rmm_testing/net_ns.hpp"
#include "rmm_testing/processes.hpp"
#include "rmm_testing/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Launched {
    int code = -1;
    std::string out;  // standard output and standard error together
};

// Runs `/bin/sh -c script` through the launcher of this build; `prepare`, when given, first
// (in the child, before the launcher starts; the child ends with 125 when it fails).
Launched launch(const std::string& script, const std::function<bool()>& prepare = {}) {
    const rmm_testing::TempDir tmp("launcher-test");
    const fs::path out = tmp.path() / "out";
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (prepare && !prepare()) ::_exit(125);
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        const std::string launcher =
            std::string(RMM_BINARY_DIR) + "/testing/veltrane-test-launcher";
        ::execl(launcher.c_str(), launcher.c_str(), "/bin/sh", "-c", script.c_str(), nullptr);
        ::_exit(126);
    }
    Launched r;
    int status = 0;
    if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.code = WEXITSTATUS(status);
    std::ifstream in(out);
    r.out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return r;
}

TEST(TestLauncher, WhatATestLeavesRunningIsNamedEndedAndFailsIt) {
    // A detached daemon in a session of its own, and a grandchild whose parent is gone; each
    // writes its pid where the test can read it.
    const rmm_testing::TempDir tmp("launcher-left");
    const std::string a = (tmp.path() / "a").string();
    const std::string b = (tmp.path() / "b").string();
    const Launched r =
        launch("setsid sh -c 'echo $$ > " + a + "; exec sleep 3001' & (sh -c 'echo $$ > " + b +
               "; exec sleep 3002' &); while [ ! -s " + a + " ] || [ ! -s " + b +
               " ]; do sleep 0.05; done; echo done; exit 0");
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find("done\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("running: sleep 3001\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("running: sleep 3002\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("sh left 2 process(es) running; they were killed, and the test fails"),
              std::string::npos)
        << r.out;
    for (const std::string& file : {a, b}) {
        pid_t pid = 0;
        std::ifstream(file) >> pid;
        ASSERT_GT(pid, 0);
        EXPECT_FALSE(rmm_testing::process_alive(pid)) << "pid " << pid << " outlived the launcher";
    }
}

TEST(TestLauncher, AFailureStaysAndWhatEndsByItselfIsNoLeftover) {
    struct Case {
        const char* script;
        int code;
    };
    // A child still ending just after the test (a holder that polls for its parent) is waited
    // for, not reported; the test's own status is kept.
    for (const Case& c : {Case{"exit 0", 0}, Case{"exit 3", 3}, Case{"sleep 0.5 & exit 0", 0},
                          Case{"kill -TERM $$", 128 + SIGTERM}}) {
        SCOPED_TRACE(c.script);
        const Launched r = launch(c.script);
        EXPECT_EQ(r.code, c.code) << r.out;
        EXPECT_EQ(r.out.find("veltrane-test-launcher"), std::string::npos) << r.out;
    }
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A file's contents, or for a long one (the trust bundle) its length and hash.
std::string digest(const std::string& text) {
    if (text.size() <= 200) return text;
    return std::to_string(text.size()) + " bytes, hash " +
           std::to_string(std::hash<std::string>{}(text));
}

// A stand-in for the host's /etc, as a test's own namespace sees it once `enter` has run: a
// copy of this /etc bound over /etc, with a file and a directory mounted inside it as a
// container's hosts and resolv.conf are. Its files are read here by their own paths, past any
// overlay.
struct FakeHostEtc {
    rmm_testing::TempDir tmp{"fake-host-etc"};
    fs::path etc = tmp / "etc";
    fs::path bound_file = tmp / "bound-hostname";  // mounted on /etc/hostname
    fs::path bound_dir = tmp / "bound-dir";        // mounted on /etc/rmm-bound

    FakeHostEtc() {
        if (std::system(("cp -a /etc " + rmm_testing::sh_quote(etc.string())).c_str()) != 0)
            throw std::runtime_error("cannot copy /etc");
        std::ofstream(bound_file) << "bound-name\n";
        fs::create_directories(bound_dir);
        std::ofstream(bound_dir / "f") << "below\n";
        fs::create_directories(etc / "rmm-bound");
        std::ofstream(etc / "rmm-removed") << "kept\n";
    }

    // In the calling process (a child of the test): a mount namespace of its own where this
    // stands for the host's /etc.
    bool enter() const {
        return ::unshare(CLONE_NEWNS) == 0 &&
               ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               ::mount(etc.c_str(), "/etc", nullptr, MS_BIND, nullptr) == 0 &&
               ::mount(bound_file.c_str(), "/etc/hostname", nullptr, MS_BIND, nullptr) == 0 &&
               ::mount(bound_dir.c_str(), "/etc/rmm-bound", nullptr, MS_BIND, nullptr) == 0;
    }

    // The files a test may have written, as the host holds them.
    std::vector<std::string> state() const {
        std::vector<std::string> out;
        for (const fs::path& p : {etc / "hosts", etc / "ssl/certs/ca-certificates.crt",
                                  etc / "passwd", etc / "rmm-removed", bound_file, bound_dir / "f"})
            out.push_back(p.string() + ": " + (fs::exists(p) ? digest(read_file(p)) : "(none)"));
        std::error_code ec;
        out.push_back("entries of the bound directory: " +
                      std::to_string(std::distance(fs::directory_iterator(bound_dir, ec),
                                                   fs::directory_iterator())));
        out.push_back(std::string("added: ") + (fs::exists(etc / "rmm-added") ? "yes" : "no"));
        return out;
    }
};

// Whatever a test writes to /etc stays in its namespace: the launcher lays a private /etc over
// the host's (the files and directories mounted inside it included), and a change that
// reaches the host's /etc past it fails the test, naming what changed.
TEST(TestLauncher, TheHostsEtcKeepsItsBytesAndAChangeToItFailsTheTest) {
    RMM_SKIP_WITHOUT_NAMESPACES();
    const FakeHostEtc host;
    const auto before = host.state();
    const Launched inside = launch(
        "cat /etc/hostname /etc/rmm-bound/f; "
        "echo '11.0.0.9 upload.localhost' >> /etc/hosts; "
        "echo 'Test Root CA' >> /etc/ssl/certs/ca-certificates.crt; "
        "echo 'x:x:0:0::/:/bin/sh' > /etc/passwd; echo added > /etc/rmm-added; "
        "rm /etc/rmm-removed; echo other > /etc/hostname; echo inside > /etc/rmm-bound/f; "
        "touch /etc/rmm-bound/new; tail -n 1 /etc/hosts; cat /etc/hostname /etc/rmm-bound/f",
        [&] { return host.enter(); });
    EXPECT_EQ(inside.code, 0) << inside.out;
    // The mounted file and directory were seen with their own contents, and every write was
    // seen inside.
    EXPECT_EQ(inside.out, "bound-name\nbelow\n11.0.0.9 upload.localhost\nother\ninside\n");
    EXPECT_EQ(host.state(), before);

    // Past the private /etc, by a path that reaches the host's files.
    const Launched past =
        launch("echo '11.0.0.9 upload.localhost' >> " + (host.etc / "hosts").string(),
               [&] { return host.enter(); });
    EXPECT_EQ(past.code, 1) << past.out;
    EXPECT_NE(past.out.find("veltrane-test-launcher: the host's /etc changed while sh ran (1 "
                            "path(s): /etc/hosts); the test fails ("),
              std::string::npos)
        << past.out;
    EXPECT_NE(host.state(), before);
}

// Files an agent's world stages under /etc, and what the agent writes there, stay in its
// namespace; a staged path that would reach the host's files (a host directory, a link out of
// the private /etc) is refused and nothing is written. The world runs in a child whose own
// namespace stands for the host.
TEST(AgentWorldKit, StagedEtcFilesStayInTheNamespaceAndAHostPathIsRefused) {
    RMM_SKIP_WITHOUT_NAMESPACES();
    const FakeHostEtc host;
    const fs::path outside = host.tmp / "outside";
    fs::create_directories(outside);
    fs::create_directory_symlink(outside, host.etc / "rmm-link");
    const fs::path agent = host.tmp / "agent";
    std::ofstream(agent) << "#!/bin/sh\n[ \"$1\" = enroll ] && exit 0\n"
                            "cat /etc/hosts /etc/ssl/certs/ca-certificates.crt\n"
                            "echo direct >> /etc/hosts; tail -n 1 /etc/hosts\n";
    fs::permissions(agent, fs::perms::owner_all);
    const auto before = host.state();

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const auto body = [&]() -> int {
            if (!host.enter() || rmm_testing::enter_private_netns()) return 10;
            rmm_testing::AgentWorldOptions options;
            options.program = agent.string();
            {
                rmm_testing::AgentWorld world(options);
                world.stage_file("/etc/hosts", "10.9.8.7 staged.test\n");
                world.stage_file("/etc/ssl/certs/ca-certificates.crt", "staged bundle\n");
                if (!world.start() || world.agent().wait_for_exit(120s) != 0) {
                    std::cerr << world.agent().stderr_text();
                    return 11;
                }
                if (world.agent().stdout_text() !=
                    "10.9.8.7 staged.test\nstaged bundle\ndirect\n") {
                    std::cerr << world.agent().stdout_text();
                    return 12;
                }
            }
            for (const std::string& path :
                 {(outside / "probe").string(), std::string("/etc/rmm-link/probe")}) {
                rmm_testing::AgentWorld world(options);
                world.stage_file(path, "x\n");
                if (!world.start() || world.agent().wait_for_exit(120s) == 0 ||
                    world.agent().stderr_text().find("refused: " + path + " lies on ") ==
                        std::string::npos) {
                    std::cerr << path << ": " << world.agent().stderr_text();
                    return 13;
                }
            }
            return 0;
        };
        int code = 14;
        try {
            code = body();
        } catch (const std::exception& e) {
            std::cerr << e.what() << "\n";
        }
        std::cerr.flush();
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10 namespace, 11 the staged world did not run, 12 what "
                                         "it saw, 13 a host path not refused, 14 an exception";
    EXPECT_EQ(host.state(), before);
    EXPECT_TRUE(fs::is_empty(outside));
}

TEST(MountNs, DroppingTheRunnerEndsWhatItsProgramStarted) {
    RMM_SKIP_WITHOUT_NAMESPACES();
    // A tracer's tracee, or any child the program starts, lives in the program's process
    // group: killing the program alone would leave it running.
    pid_t started = 0;
    {
        rmm_testing::MountNsProcess p({.program = "/bin/sh",
                                       .args = {"-c", "sleep 3003 & echo $!; exec sleep 3004"},
                                       .env = {},
                                       .setup = {},
                                       .overlays = {},
                                       .keep_namespace = false});
        ASSERT_TRUE(p.start());
        ASSERT_TRUE(p.wait_for_stdout("\n", 30s));
        started = std::stoi(p.stdout_text());
        ASSERT_TRUE(rmm_testing::process_alive(started));
    }
    EXPECT_TRUE(rmm_testing::eventually([&] { return !rmm_testing::process_alive(started); }, 10s))
        << "pid " << started;
}

// The processes (not zombies) in the mount namespace named `ns` ("mnt:[…]"), with their
// command lines.
std::vector<std::string> members_of(const std::string& ns) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        std::error_code link_ec;
        if (fs::read_symlink(entry.path() / "ns" / "mnt", link_ec).string() != ns || link_ec)
            continue;
        const std::string pid = entry.path().filename().string();
        if (!rmm_testing::process_alive(std::stoi(pid))) continue;
        // One that ends meanwhile is no member any more.
        auto cmdline = rmm_testing::read_proc_file((entry.path() / "cmdline").string());
        if (!cmdline) continue;
        std::replace(cmdline->begin(), cmdline->end(), '\0', ' ');
        out.push_back(pid + ": " + *cmdline);
    }
    return out;
}

TEST(MountNs, DroppingTheRunnerEndsWhatIsStartedInGroupsOfTheirOwnWhileItEnds) {
    RMM_SKIP_WITHOUT_NAMESPACES();
    // A spawner whose three loops start programs in sessions of their own until they are
    // killed (each new one ends the one before, so two at most live at a time per loop):
    // however the runner's end falls, it meets programs being started, as an agent's end
    // meets its firewall detection or a package run started in a group of its own.
    const std::string spawner =
        "loop() { setsid sleep 3005 & old=$!; "
        "while :; do setsid sleep 3005 & new=$!; kill $old; wait $old; old=$new; done; }; "
        "loop & loop & loop & echo spawning $$; wait";
    struct Case {
        const char* name;
        std::string script;
        bool keep_namespace;
        bool program_ends;  // the program ends before the runner is dropped
    };
    const Case cases[] = {
        {"the program itself spawns", spawner, false, false},
        {"a spawner the program started in a session of its own, the namespace kept",
         "setsid sh -c " + rmm_testing::sh_quote(spawner) + " & exec sleep 3006", true, false},
        {"a spawner in a session of its own outlives the program, the namespace kept",
         "setsid sh -c " + rmm_testing::sh_quote(spawner) +
             " & until [ -s /proc/self/fd/1 ]; do sleep 0.01; done; exit 0",
         true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string ns;
        int ns_fd = -1;
        {
            rmm_testing::MountNsProcess p({.program = "/bin/sh",
                                           .args = {"-c", c.script},
                                           .env = {},
                                           .setup = {},
                                           .overlays = {},
                                           .keep_namespace = c.keep_namespace});
            ASSERT_TRUE(p.start());
            ASSERT_TRUE(p.wait_for_stdout("\n", 30s)) << p.stderr_text();
            // The spawner's namespace, held open so that it keeps its name for the check below
            // (no namespace made meanwhile can take it).
            const std::string out = p.stdout_text();
            ASSERT_TRUE(out.starts_with("spawning ")) << out;
            const std::string ns_link =
                "/proc/" + std::to_string(std::stoi(out.substr(9))) + "/ns/mnt";
            ns_fd = ::open(ns_link.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(ns_fd, 0) << ns_link;
            ns = fs::read_symlink("/proc/self/fd/" + std::to_string(ns_fd)).string();
            ASSERT_FALSE(members_of(ns).empty());
            if (c.program_ends) {
                ASSERT_EQ(p.wait_for_exit(30s), 0) << p.stderr_text();
            }
        }
        // Nothing of the namespace is left (what the launcher would find and fail the test for).
        std::vector<std::string> left;
        EXPECT_TRUE(rmm_testing::eventually(
            [&] {
                left = members_of(ns);
                return left.empty();
            },
            10s))
            << ::testing::PrintToString(left);
        ::close(ns_fd);
    }
}

}  // namespace
