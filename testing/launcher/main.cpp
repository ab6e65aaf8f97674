// Runs one test program in a private mount namespace whose /run and root's home are its own
// (rmm_testing::private_host_state_commands), so that what the test's tools write there (the
// firewall front ends' lock files, libmount's utab, rpm's database under ~/.rpmdb) never
// reaches the host. CTest runs every test program of the suite through it. Where such a
// namespace cannot be made (not root, a plain chroot, a container without the capability) the
// program runs as it is, and the tests that need namespaces skip, saying why.
//
//   veltrane-test-launcher <program> [arguments...]
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <rmm_testing/mount_ns.hpp>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: veltrane-test-launcher <program> [arguments...]\n");
        return 2;
    }
    if (!rmm_testing::mount_ns_unavailable()) {
        std::string script = "set -e\n";
        for (const auto& cmd : rmm_testing::private_host_state_commands()) script += cmd + "\n";
        script += "exec \"$@\"\n";
        std::vector<const char*> args = {"unshare", "-m", "--propagation", "private", "--",
                                         "/bin/sh", "-c", script.c_str(),  "sh"};
        for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        ::execv("/usr/bin/unshare", const_cast<char* const*>(args.data()));
        std::perror("veltrane-test-launcher: /usr/bin/unshare");
        return 127;
    }
    ::execvp(argv[1], argv + 1);
    std::fprintf(stderr, "veltrane-test-launcher: %s: ", argv[1]);
    std::perror("");
    return 127;
}
