// The dev world of `scripts/run` on a host that is not enrolled: started, it shows the agent
// enrolled, READY, a heartbeat and the reply to its signed sample command; Ctrl-C stops the
// daemon first and leaves no process and no file of the agent behind, and apt's cache and
// lists on the host as they were.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <rmm_testing/mount_ns.hpp>
#include <rmm_testing/processes.hpp>
#include <rmm_testing/temp_dir.hpp>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Processes whose environment holds `entry` (the dev world's TMPDIR is inherited by all of
// its peers and by the agent's namespace).
int processes_with_env(const std::string& entry) {
    int n = 0;
    for (const auto& p : fs::directory_iterator("/proc")) {
        const std::string env =
            rmm_testing::read_proc_file((p.path() / "environ").string()).value_or("");
        std::size_t at = 0;
        while (at < env.size()) {
            const std::size_t end = env.find('\0', at);
            const std::string var = env.substr(at, end == std::string::npos ? end : end - at);
            if (var.rfind(entry, 0) == 0) {
                ++n;
                break;
            }
            if (end == std::string::npos) break;
            at = end + 1;
        }
    }
    return n;
}

// Every entry under `dir` (recursively) with its size and modification time, one per line;
// "absent" when `dir` does not exist.
std::string tree_state(const fs::path& dir) {
    std::error_code ec;
    if (!fs::exists(dir, ec)) return "absent";
    std::vector<std::string> lines;
    for (auto it = fs::recursive_directory_iterator(dir, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        lines.push_back(it->path().string() + " " + std::to_string(st.st_size) + " " +
                        std::to_string(st.st_mtim.tv_sec) + "." +
                        std::to_string(st.st_mtim.tv_nsec));
    }
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

TEST(DevWorld, ShowsTheAgentAtWorkAndStopsCleanlyOnCtrlC) {
    RMM_SKIP_WITHOUT_NAMESPACES();
    ASSERT_FALSE(fs::exists("/etc/opt/veltrane/agent-server/identity.json"))
        << "this host is enrolled; the dev world is for hosts that are not";
    const rmm_testing::TempDir tmp("dev-world-test");
    const fs::path& dir = tmp.path();
    const std::vector<fs::path> package_state = {"/var/cache/apt", "/var/lib/apt/lists"};
    std::vector<std::string> state_before;
    for (const auto& d : package_state) state_before.push_back(tree_state(d));
    const fs::path out = dir / "feed.txt";
    const std::string tmpdir_entry = "TMPDIR=" + (dir / "tmp").string();
    fs::create_directories(dir / "tmp");
    const bool had_product_dirs = fs::exists("/var/opt/veltrane/agent-server");

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
        ::execl(VAS_DEV_WORLD, VAS_DEV_WORLD, "--agent", VAS_BINARY, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    auto feed_has = [&](const std::string& needle, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (read_file(out).find(needle) != std::string::npos) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            int st = 0;
            if (::waitpid(pid, &st, WNOHANG) == pid) return false;
            std::this_thread::sleep_for(100ms);
        }
    };
    EXPECT_TRUE(feed_has("enrolled: agent a1, tenant t1", 120s)) << read_file(out);
    EXPECT_TRUE(feed_has("READY", 60s)) << read_file(out);
    EXPECT_TRUE(feed_has("light heartbeat", 60s)) << read_file(out);
    EXPECT_TRUE(feed_has("reply to dev-world-sample: COMPLETED", 60s)) << read_file(out);
    EXPECT_GT(processes_with_env(tmpdir_entry), 1);  // peers and the agent are running

    ::kill(pid, SIGINT);
    int st = 0;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    pid_t r = 0;
    while ((r = ::waitpid(pid, &st, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    if (r == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &st, 0);
        FAIL() << "the dev world did not stop on Ctrl-C\n" << read_file(out);
    }
    const std::string feed = read_file(out);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << feed;
    EXPECT_NE(feed.find("the daemon exited with status 0"), std::string::npos) << feed;
    // Nothing of it is left running (the namespace's holder ends within a second), and the
    // host's product directories were never touched.
    for (int i = 0; i < 50 && processes_with_env(tmpdir_entry) != 0; ++i)
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(processes_with_env(tmpdir_entry), 0);
    EXPECT_FALSE(fs::exists("/etc/opt/veltrane/agent-server/identity.json"));
    EXPECT_EQ(fs::exists("/var/opt/veltrane/agent-server"), had_product_dirs);
    // The agent's patch scan and inventory ran against overlays and a tmpfs home.
    for (std::size_t i = 0; i < package_state.size(); ++i)
        EXPECT_EQ(tree_state(package_state[i]), state_before[i]) << package_state[i];
}

}  // namespace
