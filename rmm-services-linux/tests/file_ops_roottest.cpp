// File operations on real temporary trees in a private mount namespace: the agent's
// directories are tmpfs there, /tmp is a tmpfs of its own and /dev/shm another file system.
// The refusals an attacker would try go through the command handler.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <rmm_base/text.hpp>
#include <rmm_platform_linux/host_lookups.hpp>
#include <rmm_testing/handler_call.hpp>

#include "private_mounts.hpp"
#include "rmm_services_linux/file_dispatch.hpp"
#include "rmm_services_linux/handlers.hpp"

namespace {

namespace fd = rmm_services_linux::file_dispatch;
namespace fs = std::filesystem;
using nlohmann::json;
using rmm_services_linux::OpError;
using rmm_services_linux::testing::must_mount;

constexpr std::int32_t kCompleted = static_cast<std::int32_t>(rmm_protocol::ReplyStatus::Completed);
constexpr std::int32_t kFailed = static_cast<std::int32_t>(rmm_protocol::ReplyStatus::Failed);

class FileOps : public ::testing::Test {
  protected:
    void SetUp() override {
        if (auto why = rmm_services_linux::testing::private_mounts_unavailable())
            GTEST_SKIP() << *why;
        rmm_services_linux::testing::enter_private_mounts(
            {"/tmp", "/dev/shm", "/etc/opt/veltrane", "/var/opt/veltrane"});
        fs::create_directories("/var/opt/veltrane/agent-server");
        fs::create_directories("/etc/opt/veltrane/agent-server");
        write("/var/opt/veltrane/agent-server/state.json", "{}");
        root_ = "/tmp/t";
        fs::create_directories(root_);
    }
    void TearDown() override {
        if (runtime_) runtime_->shutdown();
    }
    // The operation through the command handler, as the command loop runs it.
    rmm_protocol::CommandReply handle(const std::string& name, const json& args) {
        if (!runtime_) {
            auto made = rmm_base::rt::Runtime::create({.worker_threads = 1, .blocking_threads = 1});
            EXPECT_TRUE(made);
            runtime_ = std::move(*made);
            admin_ = rmm_services_linux::register_handlers(registry_, {});
        }
        return rmm_testing::run_command(*runtime_, registry_,
                                        rmm_protocol::CmdFileOp{name, args.dump()});
    }
    static void write(const std::string& p, const std::string& content, mode_t mode = 0644) {
        std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
        ::chmod(p.c_str(), mode);
    }
    static std::string read(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static rmm_services_linux::OpResult op(const std::string& name, const json& args,
                                           const fd::FileOpsConfig& cfg = {}) {
        return fd::run_op(name, args.dump(), cfg);
    }
    static OpError err(const std::string& name, const json& args) {
        auto r = op(name, args);
        EXPECT_FALSE(r) << name << " " << args.dump() << " → " << (r ? *r : "");
        return r ? OpError{} : r.error();
    }
    std::string root_;
    std::unique_ptr<rmm_base::rt::Runtime> runtime_;
    rmm_agent_api::HandlerRegistry registry_;
    std::shared_ptr<rmm_services_linux::HostAdmin> admin_;
};

TEST_F(FileOps, ArgumentRules) {
    struct Case {
        std::string op;
        std::string args;
        OpError expected;
    };
    const std::vector<Case> cases = {
        {"list", "", {"INVALID_ARGS", "args_json is missing or not valid JSON"}},
        {"list", "[1]", {"INVALID_ARGS", "args_json must be a JSON object"}},
        {"LIST", "{}", {"INVALID_ARGS", "Unknown op 'LIST'"}},
        {"list",
         R"({"path":"var/log"})",
         {"INVALID_ARGS", "'path' must be an absolute POSIX path (e.g. /var/log); got: var/log"}},
        {"stat", R"({"path":7})", {"INVALID_ARGS", "stat requires a non-empty 'path'"}},
        {"copy", R"({"src":"/a"})", {"INVALID_ARGS", "copy requires a non-empty 'dst'"}},
        {"move",
         R"({"src":"a","dst":"/b"})",
         {"INVALID_ARGS", "'src' must be an absolute POSIX path (e.g. /var/log); got: a"}},
        {"rename",
         R"({"path":"/tmp/t"})",
         {"INVALID_ARGS", "rename requires a non-empty 'newName'"}},
        {"rename",
         R"({"path":"/tmp/t","newName":"a/b"})",
         {"INVALID_ARGS", "'newName' must not contain path separators"}},
        {"rename",
         R"({"path":"/","newName":"x"})",
         {"INVALID_ARGS", "Cannot determine parent of '/'"}},
        {"upload",
         R"({"path":"/tmp/t","contentBase64":"QQ=="})",
         {"INVALID_ARGS", "upload requires a non-empty 'fileName'"}},
        {"upload",
         R"({"path":"/tmp/t","fileName":"x"})",
         {"INVALID_ARGS", "inline upload only \u2014 'contentBase64' is required"}},
        {"upload",
         R"({"path":"/tmp/t","fileName":"a/x","contentBase64":"QQ=="})",
         {"INVALID_ARGS", "'fileName' must not contain path separators"}},
        {"upload",
         R"({"path":"/tmp/t","fileName":"x","contentBase64":"QQ"})",
         {"INVALID_ARGS", "contentBase64 is not valid base64: Invalid padding"}},
        {"upload",
         R"({"path":"/tmp/t","fileName":"x","contentBase64":"QR=="})",
         {"INVALID_ARGS", "contentBase64 is not valid base64: Invalid last symbol 82, offset 1."}},
        {"upload",
         R"({"path":"/tmp/t","fileName":"x","contentBase64":"Q Q="})",
         {"INVALID_ARGS", "contentBase64 is not valid base64: Invalid symbol 32, offset 1."}},
        {"delete", R"({"path":"/"})", {"INVALID_ARGS", "Refusing to delete the root directory"}},
        {"delete", R"({"path":"//"})", {"INVALID_ARGS", "Refusing to delete the root directory"}},
        {"delete",
         R"({"path":"/tmp/.."})",
         {"INVALID_ARGS", "Refusing to delete the root directory"}},
        {"list",
         R"({"path":"/tmp/t/none"})",
         {"PATH_NOT_FOUND", "No such file or directory (os error 2)"}},
    };
    for (const auto& c : cases) {
        auto r = fd::run_op(c.op, c.args);
        ASSERT_FALSE(r) << c.op << " " << c.args;
        EXPECT_EQ(r.error(), c.expected) << c.op << " " << c.args;
    }
    EXPECT_FALSE(fs::exists("/tmp/t/x"));
}

TEST_F(FileOps, UploadSizeScreenAndBase64Edges) {
    const std::string mib(1024 * 1024, 'z');
    const std::string encoded = rmm_base::text::base64_encode(mib);
    EXPECT_EQ(op("upload", {{"path", root_}, {"fileName", "big"}, {"contentBase64", encoded}}),
              std::string(R"({"ok":true})"));
    EXPECT_EQ(fs::file_size(root_ + "/big"), mib.size());
    // 1,048,577 estimated bytes: refused on the length alone, before decoding.
    const std::string over(1398104, '!');
    EXPECT_EQ(err("upload", {{"path", root_}, {"fileName", "o"}, {"contentBase64", over}}),
              (OpError{"INVALID_ARGS",
                       "inline upload only, \u22641 MiB in v1 \u2014 encoded payload of 1398104 "
                       "bytes is too large"}));
    EXPECT_EQ(err("upload", {{"path", root_}, {"fileName", "big"}, {"contentBase64", "QQ=="}}),
              (OpError{"DEST_EXISTS",
                       "File already exists; pass overwrite=true to replace: /tmp/t/big"}));
    EXPECT_TRUE(op("upload", {{"path", root_ + "/"},
                              {"fileName", "big"},
                              {"contentBase64", "QUI="},
                              {"overwrite", true}}));
    EXPECT_EQ(read(root_ + "/big"), "AB");
    write(root_ + "/plain", "x");
    EXPECT_EQ(
        err("upload", {{"path", root_ + "/plain"}, {"fileName", "a"}, {"contentBase64", "QQ=="}}),
        (OpError{"PATH_NOT_FOUND", "Directory not found: /tmp/t/plain"}));
}

TEST_F(FileOps, ListingAndEntries) {
    fs::create_directories(root_ + "/many");
    for (int i = 0; i < 10000; ++i) write(root_ + "/many/f" + std::to_string(i), "");
    auto full = op("list", {{"path", root_ + "/many"}});
    ASSERT_TRUE(full);
    auto doc = json::parse(*full);
    EXPECT_EQ(doc["entries"].size(), 10000u);
    EXPECT_EQ(doc["truncated"], false);
    write(root_ + "/many/extra", "");
    doc = json::parse(*op("list", {{"path", root_ + "/many"}}));
    EXPECT_EQ(doc["entries"].size(), 10000u);
    EXPECT_EQ(doc["truncated"], true);

    // Listing entries are the stat entries without owner and version, names escaped.
    fs::create_directories(root_ + "/odd");
    const std::string odd = "q\"b\\s\nx\x01";
    write(root_ + "/odd/" + odd, "12345");
    auto odd_list = json::parse(*op("list", {{"path", root_ + "/odd"}}));
    ASSERT_EQ(odd_list["entries"].size(), 1u);
    auto odd_stat = json::parse(*op("stat", {{"path", root_ + "/odd/" + odd}}));
    odd_stat.erase("owner");
    odd_stat.erase("version");
    EXPECT_EQ(odd_list["entries"][0], odd_stat);
    EXPECT_EQ(odd_list["entries"][0]["name"], odd);
    fs::create_directories(root_ + "/latin1");
    write(root_ + "/latin1/caf\xe9", "");
    EXPECT_EQ(json::parse(*op("list", {{"path", root_ + "/latin1"}}))["entries"][0]["name"],
              "caf\xef\xbf\xbd");

    write(root_ + "/.hidden", "abc", 0444);
    fs::create_directory_symlink(root_ + "/many", root_ + "/dirlink");
    auto hidden = json::parse(*op("stat", {{"path", root_ + "/.hidden"}}));
    EXPECT_EQ(hidden["size"], 3);
    EXPECT_EQ(hidden["attributes"],
              json::parse(R"({"archive":false,"hidden":true,"readOnly":true,"system":false})"));
    EXPECT_EQ(hidden["owner"], "");
    EXPECT_EQ(hidden["version"], nullptr);
    EXPECT_TRUE(hidden["modified"].get<std::string>().ends_with("+00:00"));
    auto link = json::parse(*op("stat", {{"path", root_ + "/dirlink"}}));
    EXPECT_EQ(link["isDir"], false);
    EXPECT_EQ(link["size"], 0);
    EXPECT_EQ(json::parse(*op("stat", {{"path", "/"}}))["name"], "/");
    // A listing through a link to a directory works; a file is not a directory.
    EXPECT_TRUE(op("list", {{"path", root_ + "/dirlink"}}));
    EXPECT_EQ(err("list", {{"path", root_ + "/.hidden"}}),
              (OpError{"PATH_NOT_FOUND", "Directory not found: /tmp/t/.hidden"}));

    fd::FileOpsConfig cfg;
    cfg.drives = [] {
        rmm_common::types::telemetry::DiskMetrics d;
        d.mount_point = "/srv";
        d.fs_type = "nfs4";
        d.total_bytes = 100;
        d.used_bytes = 150;
        return tl::expected<std::vector<rmm_common::types::telemetry::DiskMetrics>, std::string>(
            std::vector{d});
    };
    EXPECT_EQ(
        *op("list", json::object(), cfg),
        R"({"drives":[{"freeBytes":0,"label":"","name":"/","ready":true,"totalBytes":0,"type":"fixed"},)"
        R"({"freeBytes":0,"label":"nfs4","name":"/srv","ready":true,"totalBytes":100,"type":"network"}]})");
    // No drive listing: the root alone. The disk collector, as the daemon gives it.
    EXPECT_EQ(
        *op("list", json::object()),
        R"({"drives":[{"freeBytes":0,"label":"","name":"/","ready":true,"totalBytes":0,"type":"fixed"}]})");
    fd::FileOpsConfig host;
    host.drives = [] {
        return rmm_platform_linux::host_lookups::mounted_disks(rmm_platform_linux::HostContext{});
    };
    auto real_drives = json::parse(*op("list", json::object(), host));
    EXPECT_EQ(real_drives["drives"][0]["name"], "/");
}

TEST_F(FileOps, DownloadRefusalsAndLimits) {
    fs::create_symlink("/etc/shadow", root_ + "/shadow-link");
    fs::create_symlink("/proc/self/environ", root_ + "/environ-link");
    fs::create_directory_symlink("/var/opt/veltrane/agent-server", root_ + "/agent-link");
    const std::string secret = "Refusing to download a protected agent/host secret path: ";
    const std::string pseudo = "Refusing to download a pseudo-filesystem path: ";
    struct Case {
        std::string path;
        OpError expected;
    };
    const std::vector<Case> cases = {
        {"/etc/shadow", {"ACCESS_DENIED", secret + "/etc/shadow"}},
        {"/etc/../etc/./shadow", {"ACCESS_DENIED", secret + "/etc/../etc/./shadow"}},
        {root_ + "/shadow-link", {"ACCESS_DENIED", secret + root_ + "/shadow-link"}},
        {"/var/opt/veltrane/agent-server/state.json",
         {"ACCESS_DENIED", secret + "/var/opt/veltrane/agent-server/state.json"}},
        {root_ + "/agent-link/state.json",
         {"ACCESS_DENIED", secret + root_ + "/agent-link/state.json"}},
        {"/proc/cpuinfo", {"INVALID_ARGS", pseudo + "/proc/cpuinfo"}},
        {"//proc/self/environ", {"INVALID_ARGS", pseudo + "//proc/self/environ"}},
        {root_ + "/environ-link", {"INVALID_ARGS", pseudo + root_ + "/environ-link"}},
        {"/sys/kernel/mm/transparent_hugepage/enabled",
         {"INVALID_ARGS", pseudo + "/sys/kernel/mm/transparent_hugepage/enabled"}},
        {"/dev/null", {"PATH_NOT_FOUND", "File not found: /dev/null"}},
        {root_, {"PATH_NOT_FOUND", "File not found: /tmp/t"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(err("download", {{"path", c.path}}), c.expected) << c.path;

    write(root_ + "/empty", "");
    EXPECT_EQ(*op("download", {{"path", root_ + "/empty"}}),
              R"({"inline":"","sizeBytes":0,"tooLarge":false})");
    write(root_ + "/two", std::string(2 * 1024 * 1024, 'x'));
    EXPECT_EQ(*op("download", {{"path", root_ + "/two"}}),
              R"({"sizeBytes":2097152,"tooLarge":true})");
    write(root_ + "/hi", "hi");
    EXPECT_EQ(*op("download", {{"path", root_ + "/hi"}}),
              R"({"inline":"aGk=","sizeBytes":2,"tooLarge":false})");
}

// The operator may change the agent's own directories; a link planted at an upload target is
// still never written through, and "/" is never deleted.
TEST_F(FileOps, ChangesUnderTheAgentsDirectoriesAreTheOperatorsToMake) {
    const std::string cfg = "/etc/opt/veltrane/agent-server";
    auto up =
        handle("upload", {{"path", cfg}, {"fileName", "policy.yaml"}, {"contentBase64", "QQ=="}});
    EXPECT_EQ(up.status, kCompleted) << up.error_code << " " << up.error_message;
    EXPECT_EQ(up.result_json, R"({"ok":true})");
    EXPECT_EQ(read(cfg + "/policy.yaml"), "A");
    // Through a link to the directory, and the other changes, below either directory.
    fs::create_directory_symlink("/var/opt/veltrane/agent-server", root_ + "/agent-link");
    EXPECT_TRUE(op(
        "upload", {{"path", root_ + "/agent-link"}, {"fileName", "x"}, {"contentBase64", "QQ=="}}));
    EXPECT_EQ(read("/var/opt/veltrane/agent-server/x"), "A");
    EXPECT_TRUE(op("mkdir", {{"path", cfg + "/sub/deeper"}}));
    EXPECT_TRUE(op("rename", {{"path", cfg + "/sub"}, {"newName", "renamed"}}));
    EXPECT_TRUE(fs::is_directory(cfg + "/renamed/deeper"));
    fs::create_directories(root_ + "/tree/d");
    write(root_ + "/tree/d/f", "f");
    EXPECT_TRUE(op("copy", {{"src", root_ + "/tree"}, {"dst", cfg + "/tree"}}));
    EXPECT_EQ(read(cfg + "/tree/d/f"), "f");
    write(root_ + "/plain", "p");
    EXPECT_TRUE(op("move", {{"src", root_ + "/plain"}, {"dst", cfg + "/plain"}}));
    EXPECT_EQ(read(cfg + "/plain"), "p");
    // Reading back out of them stays refused.
    EXPECT_EQ(err("copy", {{"src", cfg + "/plain"}, {"dst", root_ + "/plain"}}).code,
              "ACCESS_DENIED");
    EXPECT_TRUE(op("delete", {{"path", "/var/opt/veltrane/agent-server"}, {"recursive", true}}));
    EXPECT_FALSE(fs::exists("/var/opt/veltrane/agent-server"));

    // A link planted at an upload target is never written through.
    write(root_ + "/victim", "original");
    fs::create_directories(root_ + "/drop");
    fs::create_symlink(root_ + "/victim", root_ + "/drop/planted");
    const json planted = {
        {"path", root_ + "/drop"}, {"fileName", "planted"}, {"contentBase64", "QQ=="}};
    EXPECT_EQ(err("upload", planted).code, "DEST_EXISTS");
    fs::remove(root_ + "/victim");
    EXPECT_EQ(err("upload", planted).code, "DEST_EXISTS");
    json replace = planted;
    replace["overwrite"] = true;
    EXPECT_EQ(err("upload", replace).code, "FILE_ERROR");
    EXPECT_FALSE(fs::exists(root_ + "/victim"));
}

// Copy and move sources get the screens of a download, entry by entry in a tree.
TEST_F(FileOps, CopyAndMoveSourcesGetTheDownloadScreens) {
    const std::string secret = "Refusing to read a protected agent/host secret path: ";
    const std::string pseudo = "Refusing to read a pseudo-filesystem path: ";
    const std::string state = "/var/opt/veltrane/agent-server";
    fs::create_symlink("/etc/shadow", root_ + "/shadow-link");
    fs::create_symlink("/proc/self/environ", root_ + "/environ-link");
    ASSERT_EQ(::mkfifo((root_ + "/fifo").c_str(), 0600), 0);

    // A tree holding a link to the agent's state; one reaching into the process file system.
    fs::create_directories(root_ + "/linked/sub");
    write(root_ + "/linked/sub/a", "a");
    fs::create_symlink(state + "/state.json", root_ + "/linked/sub/state");
    fs::create_directories(root_ + "/withproc/p");
    must_mount(::mount("/proc/self", (root_ + "/withproc/p").c_str(), nullptr, MS_BIND, nullptr),
               "bind /proc/self");

    struct Case {
        std::string op;
        std::string src;
        OpError expected;
    };
    const std::vector<Case> cases = {
        {"copy", "/proc/self/environ", {"INVALID_ARGS", pseudo + "/proc/self/environ"}},
        {"copy", root_ + "/environ-link", {"INVALID_ARGS", pseudo + root_ + "/environ-link"}},
        {"copy",
         "/sys/kernel/mm/transparent_hugepage/enabled",
         {"INVALID_ARGS", pseudo + "/sys/kernel/mm/transparent_hugepage/enabled"}},
        {"copy", "/proc/self", {"INVALID_ARGS", pseudo + "/proc/self"}},
        {"move", "/proc/self/environ", {"INVALID_ARGS", pseudo + "/proc/self/environ"}},
        {"copy", "/etc/shadow", {"ACCESS_DENIED", secret + "/etc/shadow"}},
        {"copy", "/etc/../etc/./shadow", {"ACCESS_DENIED", secret + "/etc/../etc/./shadow"}},
        {"copy", root_ + "/shadow-link", {"ACCESS_DENIED", secret + root_ + "/shadow-link"}},
        {"copy", state, {"ACCESS_DENIED", secret + state}},
        {"copy", "/var/opt", {"ACCESS_DENIED", secret + "/var/opt"}},
        {"move", "/etc/shadow", {"ACCESS_DENIED", secret + "/etc/shadow"}},
        {"move", state + "/state.json", {"ACCESS_DENIED", secret + state + "/state.json"}},
        {"move", "/var/opt/veltrane", {"ACCESS_DENIED", secret + "/var/opt/veltrane"}},
        {"copy", root_ + "/withproc", {"INVALID_ARGS", pseudo + root_ + "/withproc/p"}},
        {"copy", "/dev/null", {"FILE_ERROR", "the source path is not an existing regular file"}},
        {"copy",
         root_ + "/fifo",
         {"FILE_ERROR", "the source path is not an existing regular file"}},
    };
    fs::create_directories(root_ + "/out");
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        auto r = handle(c.op, {{"src", c.src}, {"dst", root_ + "/out/" + std::to_string(i)}});
        EXPECT_EQ(r.status, kFailed) << c.op << " " << c.src;
        EXPECT_EQ((OpError{r.error_code, r.error_message}), c.expected) << c.op << " " << c.src;
    }
    // Nothing of a secret was written (a tree copy keeps what it copied before the refusal);
    // the sources of the refused moves are where they were.
    EXPECT_EQ(read(state + "/state.json"), "{}");
    for (const auto& e : fs::recursive_directory_iterator(root_ + "/out"))
        EXPECT_TRUE(e.is_directory() || read(e.path()) == "a") << e.path();
    // A link to a secret in a tree is carried over as a link; read through the copy, the
    // secret is still refused.
    EXPECT_TRUE(op("copy", {{"src", root_ + "/linked"}, {"dst", root_ + "/out/linked"}}));
    EXPECT_EQ(fs::read_symlink(root_ + "/out/linked/sub/state"), state + "/state.json");
    EXPECT_EQ(err("download", {{"path", root_ + "/out/linked/sub/state"}}).code, "ACCESS_DENIED");
    EXPECT_EQ(err("copy", {{"src", root_ + "/out/linked/sub/state"}, {"dst", root_ + "/s"}}).code,
              "ACCESS_DENIED");
    EXPECT_TRUE(fs::exists("/var/opt/veltrane/agent-server"));
    // A rename that would carry a secret out from under the deny list is a move like the others;
    // one that keeps it under the list is an ordinary change.
    EXPECT_EQ(err("rename", {{"path", state}, {"newName", "moved"}}),
              (OpError{"ACCESS_DENIED", secret + state}));
    EXPECT_EQ(err("rename", {{"path", "/var/opt/veltrane"}, {"newName", "v"}}),
              (OpError{"ACCESS_DENIED", secret + "/var/opt/veltrane"}));
    EXPECT_TRUE(op("rename", {{"path", state + "/state.json"}, {"newName", "kept.json"}}));
    EXPECT_EQ(read(state + "/kept.json"), "{}");
    EXPECT_TRUE(op("rename", {{"path", state + "/kept.json"}, {"newName", "state.json"}}));
    must_mount(::umount2((root_ + "/withproc/p").c_str(), MNT_DETACH), "umount");
    // A link to anything else is re-created as a link.
    fs::remove(root_ + "/linked/sub/state");
    fs::create_symlink("/proc/self/environ", root_ + "/linked/sub/environ");
    EXPECT_TRUE(op("copy", {{"src", root_ + "/linked"}, {"dst", root_ + "/linked-copy"}}));
    EXPECT_EQ(fs::read_symlink(root_ + "/linked-copy/sub/environ"), "/proc/self/environ");
    EXPECT_EQ(err("download", {{"path", root_ + "/linked-copy/sub/environ"}}).code, "INVALID_ARGS");
}

// A process in a mount namespace of its own in which `what` is bind-mounted on `where` (there
// only); killed and reaped when dropped.
class OtherNamespace {
  public:
    OtherNamespace(const std::string& what, const std::string& where) {
        const std::string script =
            "mount --bind '" + what + "' '" + where + "' && echo ready && exec sleep 300";
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(p[1], STDOUT_FILENO);
            ::execl("/usr/bin/unshare", "unshare", "-m", "--propagation", "private", "/bin/sh",
                    "-c", script.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(p[1]);
        char buf[16] = {};
        const ssize_t n = ::read(p[0], buf, sizeof buf - 1);
        ready_ = n > 0 && std::string(buf).rfind("ready", 0) == 0;
        ::close(p[0]);
    }
    ~OtherNamespace() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    OtherNamespace(const OtherNamespace&) = delete;
    OtherNamespace& operator=(const OtherNamespace&) = delete;
    bool ready() const { return ready_; }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

// A protected secret is known by what it is, not by the name it is reached under: a bind
// mount of the agent's configuration directory or of the key alone, a hard link to the key,
// and the directory as a process in another mount namespace sees it through its root are
// refused like the key itself, and so is a tree holding any of them.
TEST_F(FileOps, SecretsAreKnownByIdentityUnderEveryName) {
    const std::string cfg = "/etc/opt/veltrane/agent-server";
    const std::string key = "PRIVATE KEY";
    write(cfg + "/agent.key", key, 0600);
    const std::string read_refusal = "Refusing to read a protected agent/host secret path: ";
    const std::string download_refusal =
        "Refusing to download a protected agent/host secret path: ";

    fs::create_directories(root_ + "/bound");
    must_mount(::mount(cfg.c_str(), (root_ + "/bound").c_str(), nullptr, MS_BIND, nullptr),
               "bind the directory");
    write(root_ + "/keyfile", "");
    must_mount(::mount((cfg + "/agent.key").c_str(), (root_ + "/keyfile").c_str(), nullptr, MS_BIND,
                       nullptr),
               "bind the key");
    // On the agent directory's file system, beside it.
    fs::create_directories("/etc/opt/veltrane/spare");
    fs::create_hard_link(cfg + "/agent.key", "/etc/opt/veltrane/spare/agent.key.bak");
    fs::create_directories(root_ + "/nsview");
    OtherNamespace other(cfg, root_ + "/nsview");
    ASSERT_TRUE(other.ready());
    const std::string via_root =
        "/proc/" + std::to_string(other.pid()) + "/root" + root_ + "/nsview";
    ASSERT_FALSE(fs::exists(root_ + "/nsview/agent.key"));  // not in this namespace
    ASSERT_EQ(read(via_root + "/agent.key"), key);

    fs::create_directories(root_ + "/out");
    int n = 0;
    const std::vector<std::string> names{root_ + "/bound/agent.key", root_ + "/keyfile",
                                         "/etc/opt/veltrane/spare/agent.key.bak",
                                         via_root + "/agent.key"};
    for (const auto& name : names) {
        for (const std::string op : {"copy", "move"}) {
            auto r = handle(op, {{"src", name}, {"dst", root_ + "/out/" + std::to_string(n++)}});
            EXPECT_EQ(r.status, kFailed) << op << " " << name;
            EXPECT_EQ((OpError{r.error_code, r.error_message}),
                      (OpError{"ACCESS_DENIED", read_refusal + name}))
                << op;
        }
        auto d = handle("download", {{"path", name}});
        EXPECT_EQ(d.status, kFailed) << name;
        // A download never reads below /proc at all.
        const OpError refused =
            name == via_root + "/agent.key"
                ? OpError{"INVALID_ARGS", "Refusing to download a pseudo-filesystem path: " + name}
                : OpError{"ACCESS_DENIED", download_refusal + name};
        EXPECT_EQ((OpError{d.error_code, d.error_message}), refused);
        EXPECT_EQ(err("rename", {{"path", name}, {"newName", "renamed"}}),
                  (OpError{"ACCESS_DENIED", read_refusal + name}));
    }
    // Trees: one that is the directory under another name, one that holds the hard link.
    const std::vector<std::pair<std::string, std::string>> trees{
        {root_ + "/bound", root_ + "/bound"},
        {via_root, via_root},
        {"/etc/opt/veltrane/spare", "/etc/opt/veltrane/spare/agent.key.bak"},
    };
    for (const auto& [tree, named] : trees) {
        auto r = handle("copy", {{"src", tree}, {"dst", root_ + "/out/" + std::to_string(n++)}});
        EXPECT_EQ(r.status, kFailed) << tree;
        EXPECT_EQ((OpError{r.error_code, r.error_message}),
                  (OpError{"ACCESS_DENIED", read_refusal + named}));
    }
    for (const auto& e : fs::recursive_directory_iterator(root_ + "/out"))
        EXPECT_TRUE(e.is_directory()) << e.path();
    EXPECT_EQ(read(cfg + "/agent.key"), key);
    EXPECT_EQ(read("/etc/opt/veltrane/spare/agent.key.bak"), key);

    // Another file of the same file system is an ordinary source.
    write("/etc/opt/veltrane/spare/notes", "n");
    EXPECT_TRUE(op("copy", {{"src", "/etc/opt/veltrane/spare/notes"}, {"dst", root_ + "/notes"}}));
    EXPECT_EQ(read(root_ + "/notes"), "n");
    for (const auto& m : std::vector<std::string>{root_ + "/bound", root_ + "/keyfile"})
        must_mount(::umount2(m.c_str(), MNT_DETACH), "umount " + m);
}

// The backup copies of the shadow files hold the same hashes; an overlay whose layer is a
// protected file or directory shows them under its own device numbers (a private one per
// layer when the layers lie on different file systems) and is refused all the same.
TEST_F(FileOps, ShadowCopiesAndOverlaysOfSecretsAreRefused) {
    const std::string cfg = "/etc/opt/veltrane/agent-server";
    write(cfg + "/agent.key", "PRIVATE KEY", 0600);
    const std::string read_refusal = "Refusing to read a protected agent/host secret path: ";
    const std::string download_refusal =
        "Refusing to download a protected agent/host secret path: ";
    auto overlay = [&](const std::string& name, const std::string& lower) {
        for (const char* d : {"/u", "/w", "/m"}) fs::create_directories(root_ + "/" + name + d);
        const std::string opts = "lowerdir=" + lower + ",upperdir=" + root_ + "/" + name +
                                 "/u,workdir=" + root_ + "/" + name + "/w";
        must_mount(
            ::mount("overlay", (root_ + "/" + name + "/m").c_str(), "overlay", 0, opts.c_str()),
            "overlay " + name);
        return root_ + "/" + name + "/m";
    };
    const std::string etc = overlay("etc", "/etc");  // lower on the disk, upper on a tmpfs
    const std::string agent = overlay("agent", cfg);
    // An overlay over an overlay (/etc is one already in the tests' namespace, and the kernel
    // stacks two at most, so the stacked one lies over the agent's directory's).
    const std::string stacked = overlay("stacked", agent);
    struct stat real {
    }, shown{};
    ASSERT_EQ(::stat("/etc/shadow", &real), 0);
    ASSERT_EQ(::stat((etc + "/shadow").c_str(), &shown), 0);
    EXPECT_NE(real.st_dev, shown.st_dev);  // the identity check alone does not know it

    fs::create_directories(root_ + "/out");
    int n = 0;
    for (const std::string& name :
         {std::string("/etc/shadow-"), std::string("/etc/gshadow"), std::string("/etc/gshadow-"),
          etc + "/shadow", etc + "/gshadow-", etc + "/../etc/m/shadow-", agent + "/agent.key",
          stacked + "/agent.key"}) {
        if (!fs::exists(name)) continue;  // a host without that backup copy
        SCOPED_TRACE(name);
        EXPECT_EQ(err("download", {{"path", name}}),
                  (OpError{"ACCESS_DENIED", download_refusal + name}));
        for (const std::string o : {"copy", "move"})
            EXPECT_EQ(err(o, {{"src", name}, {"dst", root_ + "/out/" + std::to_string(n++)}}),
                      (OpError{"ACCESS_DENIED", read_refusal + name}))
                << o;
        EXPECT_EQ(err("rename", {{"path", name}, {"newName", "renamed"}}),
                  (OpError{"ACCESS_DENIED", read_refusal + name}));
    }
    // Trees that hold a secret through an overlay.
    for (const std::string& tree : {etc, agent, stacked}) {
        SCOPED_TRACE(tree);
        auto r = op("copy", {{"src", tree}, {"dst", root_ + "/out/" + std::to_string(n++)}});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, "ACCESS_DENIED");
    }
    for (const auto& e : fs::recursive_directory_iterator(root_ + "/out"))
        EXPECT_TRUE(e.is_directory()) << e.path();
    // Other files of the same overlays are ordinary.
    EXPECT_TRUE(op("download", {{"path", etc + "/hostname"}}));
    write(stacked + "/public", "p");  // made in the stacked overlay's upper layer
    EXPECT_TRUE(op("download", {{"path", stacked + "/public"}}));
    write(agent + "/notes", "n");  // made in the upper layer
    EXPECT_TRUE(op("copy", {{"src", agent + "/notes"}, {"dst", root_ + "/notes"}}));
    for (const std::string& m : {stacked, agent, etc})
        must_mount(::umount2(m.c_str(), MNT_DETACH), "umount " + m);
}

// Layer paths are read from the mount table as the kernel reads the mount's options: there a
// backslash escapes the next character, whatever it is, and is dropped ("\-" is "-", "\," a
// comma inside the path, "\:" a colon, "\\" a backslash). Each overlay below shows the
// agent's key through a layer written with such escapes, and is refused like the key.
TEST_F(FileOps, OverlayLayersWrittenWithBackslashesAreReadAsTheKernelReadsThem) {
    const std::string cfg = "/etc/opt/veltrane/agent-server";
    write(cfg + "/cred.key", "PRIVATE KEY", 0600);
    // Directories holding another name of the key (a hard link), named with the characters
    // an option must escape; and a plain layer.
    const std::string odd = "/etc/opt/veltrane";
    for (const std::string dir : {"a,b", "c:d", "e\\f"}) {
        fs::create_directories(odd + "/" + dir);
        fs::create_hard_link(cfg + "/cred.key", odd + "/" + dir + "/cred.key");
    }
    fs::create_directories(root_ + "/plain");
    write(root_ + "/plain/notes", "n");
    const std::string secret = "Refusing to download a protected agent/host secret path: ";
    const std::string read_refusal = "Refusing to read a protected agent/host secret path: ";
    struct Case {
        std::string name;
        std::string options;  // as given to mount(2)
    };
    const std::string up = ",upperdir=" + root_ + "/u,workdir=" + root_ + "/w";
    const std::vector<Case> cases = {
        {"escaped_dash", "lowerdir=/etc/opt/veltrane/agent\\-server:" + root_ + "/plain" + up},
        {"escaped_comma", "lowerdir=" + root_ + "/plain:/etc/opt/veltrane/a\\,b" + up},
        {"escaped_colon", "lowerdir=" + root_ + "/plain:/etc/opt/veltrane/c\\:d" + up},
        {"escaped_backslash", "lowerdir=/etc/opt/veltrane/e\\\\f:" + root_ + "/plain" + up},
        {"every_character_escaped",
         "lowerdir=\\/etc\\/opt\\/veltrane\\/agent\\-server:" + root_ + "/plain" + up},
        {"upper_escaped", "lowerdir=" + root_ + "/plain,upperdir=/etc/opt/veltrane/agent\\-server" +
                              ",workdir=/etc/opt/veltrane/w\\ork"},
    };
    for (const char* d : {"/m", "/u", "/w"}) fs::create_directories(root_ + d);
    fs::create_directories("/etc/opt/veltrane/work");
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string m = root_ + "/m";
        must_mount(::mount("overlay", m.c_str(), "overlay", 0, c.options.c_str()), c.options);
        ASSERT_EQ(read(m + "/cred.key"), "PRIVATE KEY");
        EXPECT_EQ(err("download", {{"path", m + "/cred.key"}}),
                  (OpError{"ACCESS_DENIED", secret + m + "/cred.key"}));
        EXPECT_EQ(
            err("copy", {{"src", m + "/cred.key"}, {"dst", root_ + "/c" + std::to_string(n++)}}),
            (OpError{"ACCESS_DENIED", read_refusal + m + "/cred.key"}));
        // The plain layer's file is an ordinary file of the overlay.
        EXPECT_EQ(*op("download", {{"path", m + "/notes"}}),
                  R"({"inline":"bg==","sizeBytes":1,"tooLarge":false})");
        must_mount(::umount2(m.c_str(), MNT_DETACH), "umount " + m);
    }
    for (int i = 0; i < n; ++i) EXPECT_FALSE(fs::exists(root_ + "/c" + std::to_string(i)));
}

// A layer's path names what the overlay took when it was mounted. Each case mounts an overlay
// with the agent's directory (or its parent) as a layer, reached some way, below a plain
// layer, then makes that path lead elsewhere (to nothing, or to a decoy of the same name): the
// overlay still shows the agent's key, and its download and copy are refused all the same,
// while the plain layer's file stays an ordinary download.
TEST_F(FileOps, OverlayLayersWhosePathsLeadElsewhereByNowAreRefused) {
    const std::string parent = "/etc/opt/veltrane";
    const std::string cfg = parent + "/agent-server";
    write(cfg + "/agent.key", "PRIVATE KEY", 0600);
    fs::create_directories(parent + "/work");  // beside an upper layer in the parent
    const std::string download_refusal =
        "Refusing to download a protected agent/host secret path: ";
    const std::string read_refusal = "Refusing to read a protected agent/host secret path: ";
    auto bind = [](const std::string& from, const std::string& to) {
        fs::create_directories(to);
        must_mount(::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr), "bind " + to);
    };
    auto tmpfs = [](const std::string& at) {
        fs::create_directories(at);
        must_mount(::mount("tmpfs", at.c_str(), "tmpfs", 0, "mode=0755"), "tmpfs " + at);
    };
    auto detach = [](const std::string& at) {
        must_mount(::umount2(at.c_str(), MNT_DETACH), "umount " + at);
    };
    auto repoint = [](const std::string& link, const std::string& to) {
        fs::remove(link);
        fs::create_directory_symlink(to, link);
    };
    // A file of the key's name, never of its inode number (that one would pass for the key).
    auto decoy = [&](const std::string& dir) {
        fs::create_directories(dir);
        struct stat key {
        }, made{};
        ASSERT_EQ(::stat((cfg + "/agent.key").c_str(), &key), 0);
        do {
            fs::remove(dir + "/agent.key");
            write(dir + "/agent.key", "decoy");
            ASSERT_EQ(::stat((dir + "/agent.key").c_str(), &made), 0);
        } while (made.st_ino == key.st_ino);
    };
    // One of the key's name and inode number, on a fresh tmpfs (which numbers its files from
    // the start): by its number alone it passes for the key.
    auto numbered_decoy = [&](const std::string& dir) {
        struct stat key {
        }, made{};
        ASSERT_EQ(::stat((cfg + "/agent.key").c_str(), &key), 0);
        for (int i = 0; i < 100000 && made.st_ino < key.st_ino; ++i) {
            fs::remove(dir + "/agent.key");
            write(dir + "/agent.key", "decoy");
            ASSERT_EQ(::stat((dir + "/agent.key").c_str(), &made), 0);
        }
        ASSERT_EQ(made.st_ino, key.st_ino);
    };
    struct Case {
        std::string name;
        // Lays the case out in its directory; gives the layers' options (the plain layer
        // first among the lower ones) and the key's path in the overlay.
        std::function<std::pair<std::string, std::string>(const std::string& d)> before;
        std::function<void(const std::string& d)> after;
    };
    const std::string plain = root_ + "/plain";
    auto lower = [&](const std::string& layer) {
        return std::make_pair("lowerdir=" + plain + ":" + layer, std::string("agent.key"));
    };
    const std::vector<Case> cases = {
        {"link_repointed",
         [&](const std::string& d) {
             fs::create_directory_symlink(cfg, d + "/link");
             return lower(d + "/link");
         },
         [&](const std::string& d) {
             fs::create_directories(d + "/empty");
             repoint(d + "/link", d + "/empty");
         }},
        {"link_repointed_at_a_decoy",
         [&](const std::string& d) {
             fs::create_directory_symlink(cfg, d + "/link");
             return lower(d + "/link");
         },
         [&](const std::string& d) {
             decoy(d + "/decoy");
             repoint(d + "/link", d + "/decoy");
         }},
        {"link_left_dangling",
         [&](const std::string& d) {
             fs::create_directory_symlink(cfg, d + "/link");
             return lower(d + "/link");
         },
         [&](const std::string& d) { repoint(d + "/link", d + "/none"); }},
        {"bind_unmounted",
         [&](const std::string& d) {
             bind(cfg, d + "/b");
             return lower(d + "/b");
         },
         [&](const std::string& d) { detach(d + "/b"); }},
        {"bind_unmounted_and_a_decoy_left",
         [&](const std::string& d) {
             bind(cfg, d + "/b");
             return lower(d + "/b");
         },
         [&](const std::string& d) {
             detach(d + "/b");
             decoy(d + "/b");
         }},
        {"bind_of_the_parent_unmounted",
         [&](const std::string& d) {
             bind(parent, d + "/p");
             return lower(d + "/p/agent-server");
         },
         [&](const std::string& d) { detach(d + "/p"); }},
        {"upper_layer_through_a_bind_unmounted",
         [&](const std::string& d) {
             bind(parent, d + "/p");
             return std::make_pair("lowerdir=" + plain + ",upperdir=" + d +
                                       "/p/agent-server,workdir=" + d + "/p/work",
                                   std::string("agent.key"));
         },
         [&](const std::string& d) { detach(d + "/p"); }},
        {"layer_shadowed_by_a_later_mount",
         [&](const std::string& d) {
             bind(cfg, d + "/s");
             return lower(d + "/s");
         },
         [&](const std::string& d) {
             tmpfs(d + "/s");
             decoy(d + "/s");
         }},
        {"layer_shadowed_by_a_later_mount_holding_the_keys_number",
         [&](const std::string& d) {
             bind(cfg, d + "/s");
             return lower(d + "/s");
         },
         [&](const std::string& d) {
             tmpfs(d + "/s");
             numbered_decoy(d + "/s");
         }},
        {"parent_shadowed_by_a_later_mount",
         [&](const std::string& d) {
             bind(parent, d + "/p");
             return lower(d + "/p/agent-server");
         },
         [&](const std::string& d) { tmpfs(d + "/p"); }},
        {"later_mount_inside_the_layer",
         [&](const std::string& d) {
             bind(parent, d + "/p");
             return std::make_pair("lowerdir=" + plain + ":" + d + "/p",
                                   std::string("agent-server/agent.key"));
         },
         [&](const std::string& d) {
             tmpfs(d + "/p/agent-server");
             decoy(d + "/p/agent-server");
         }},
        {"older_mount_moved_over_the_layer",
         [&](const std::string& d) {
             tmpfs(d + "/early");
             decoy(d + "/early");
             bind(cfg, d + "/s");
             return lower(d + "/s");
         },
         [&](const std::string& d) {
             detach(d + "/s");
             must_mount(
                 ::mount((d + "/early").c_str(), (d + "/s").c_str(), nullptr, MS_MOVE, nullptr),
                 "move");
         }},
    };
    fs::create_directories(plain);
    write(plain + "/notes", "n");
    fs::create_directories(root_ + "/out");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string d = root_ + "/" + c.name;
        tmpfs(d);  // everything of the case, unmounted at its end
        auto [options, key] = c.before(d);
        if (options.find("upperdir=") == std::string::npos)
            options += ",upperdir=" + d + "/u,workdir=" + d + "/w";
        for (const char* sub : {"/u", "/w", "/m"}) fs::create_directories(d + sub);
        const std::string m = d + "/m";
        must_mount(::mount("overlay", m.c_str(), "overlay", 0, options.c_str()), options);
        const std::string shown = m + "/" + key;
        ASSERT_EQ(read(shown), "PRIVATE KEY");
        c.after(d);
        ASSERT_EQ(read(shown), "PRIVATE KEY");  // the overlay keeps what it took
        EXPECT_EQ(err("download", {{"path", shown}}),
                  (OpError{"ACCESS_DENIED", download_refusal + shown}));
        EXPECT_EQ(err("copy", {{"src", shown}, {"dst", root_ + "/out/" + c.name}}),
                  (OpError{"ACCESS_DENIED", read_refusal + shown}));
        EXPECT_FALSE(fs::exists(root_ + "/out/" + c.name));
        EXPECT_EQ(*op("download", {{"path", m + "/notes"}}),
                  R"({"inline":"bg==","sizeBytes":1,"tooLarge":false})");
        detach(d);
    }
}

// The overlay looks a path up through the redirect marks of its layers: a directory renamed
// in an overlay that records renames is found under its old name in the layers below, and so
// is the data of a file that holds only metadata (also in a data-only layer). Each overlay
// below shows the agent's key that way, under a name of its own, and is refused like the key.
TEST_F(FileOps, OverlayRedirectsAreFollowedToWhatTheyShow) {
    const std::string parent = "/etc/opt/veltrane";
    write(parent + "/agent-server/agent.key", "PRIVATE KEY", 0600);
    const std::string l = root_ + "/l";
    fs::create_directories(l + "/x");
    ASSERT_EQ(::setxattr((l + "/x").c_str(), "trusted.overlay.redirect", "/agent-server", 13, 0),
              0);
    write(l + "/k", "");
    ASSERT_EQ(::truncate((l + "/k").c_str(), 11), 0);
    ASSERT_EQ(::setxattr((l + "/k").c_str(), "trusted.overlay.metacopy", "", 0, 0), 0);
    ASSERT_EQ(::setxattr((l + "/k").c_str(), "trusted.overlay.redirect", "/agent-server/agent.key",
                         23, 0),
              0);
    write(l + "/notes", "n");
    struct Case {
        std::string options;
        std::string shown;  // inside the overlay
    };
    const std::vector<Case> cases = {
        {"lowerdir=" + l + ":" + parent + ",redirect_dir=follow", "x/agent.key"},
        {"lowerdir=" + l + ":" + parent + ",redirect_dir=on,metacopy=on", "k"},
        {"lowerdir=" + l + "::" + parent + ",metacopy=on", "k"},
    };
    const std::string m = root_ + "/m";
    fs::create_directories(m);
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        must_mount(::mount("overlay", m.c_str(), "overlay", 0, c.options.c_str()), c.options);
        const std::string shown = m + "/" + c.shown;
        ASSERT_EQ(read(shown), "PRIVATE KEY");
        EXPECT_EQ(err("download", {{"path", shown}}),
                  (OpError{"ACCESS_DENIED",
                           "Refusing to download a protected agent/host secret path: " + shown}));
        EXPECT_EQ(err("copy", {{"src", shown}, {"dst", root_ + "/c" + std::to_string(n++)}}),
                  (OpError{"ACCESS_DENIED",
                           "Refusing to read a protected agent/host secret path: " + shown}));
        EXPECT_TRUE(op("download", {{"path", m + "/notes"}}));
        must_mount(::umount2(m.c_str(), MNT_DETACH), "umount " + m);
    }
    for (int i = 0; i < n; ++i) EXPECT_FALSE(fs::exists(root_ + "/c" + std::to_string(i)));
}

// What a container runtime mounts stays ordinary: lower layers named by relative links to
// their directories, files copied up (the overlay then shows a renamed one under the inode
// number of the file it was copied from), renamed directories and files holding only
// metadata (marks the overlay follows), and inode numbers the overlay maps into one space
// for layers on several file systems. Their files download and their trees copy.
TEST_F(FileOps, ContainerOverlaysStayOrdinary) {
    const std::string c = root_ + "/c";
    for (const std::string d : {"/A/diff/etc", "/B/diff/bin", "/B/diff/etc/conf.d", "/l",
                                "/up/diff", "/up/work", "/merged"})
        fs::create_directories(c + d);
    write(c + "/A/diff/etc/os-release", "A");
    write(c + "/B/diff/bin/tool", "B", 0755);
    write(c + "/B/diff/etc/conf.d/one", "1");
    fs::create_directory_symlink("../A/diff", c + "/l/AA");
    fs::create_directory_symlink("../B/diff", c + "/l/BB");
    const std::string merged = c + "/merged";
    const std::string options = "lowerdir=" + c + "/l/AA:" + c + "/l/BB,upperdir=" + c +
                                "/up/diff,workdir=" + c + "/up/work";
    const std::string with_marks = options + ",redirect_dir=on,metacopy=on";
    auto readable = [&](const std::string& p, const std::string& content) {
        auto r = op("download", {{"path", p}});
        ASSERT_TRUE(r) << p << " → " << r.error().code << " " << r.error().message;
        EXPECT_EQ(json::parse(*r)["inline"], rmm_base::text::base64_encode(content)) << p;
    };
    int n = 0;
    // The last: an overlay keeping its own attributes in the user namespace.
    for (const std::string& opts : {options, with_marks, options + ",userxattr"}) {
        SCOPED_TRACE(opts);
        must_mount(::mount("overlay", merged.c_str(), "overlay", 0, opts.c_str()), opts);
        readable(merged + "/etc/os-release", "A");
        readable(merged + "/bin/tool", "B");
        write(merged + "/etc/new", "new");  // made in the upper layer
        readable(merged + "/etc/new", "new");
        // Copied up, then renamed: shown with the number of the lower file.
        struct stat lower {
        }, renamed{};
        ASSERT_EQ(::stat((c + "/B/diff/bin/tool").c_str(), &lower), 0);
        fs::rename(merged + "/bin/tool", merged + "/bin/tool2");
        ASSERT_EQ(::stat((merged + "/bin/tool2").c_str(), &renamed), 0);
        EXPECT_EQ(renamed.st_ino, lower.st_ino);
        readable(merged + "/bin/tool2", "B");
        ASSERT_EQ(::chmod((merged + "/etc/os-release").c_str(), 0600), 0);
        readable(merged + "/etc/os-release", "A");
        if (opts == with_marks) {
            // A renamed lower directory (a redirect mark) and a file changed in its metadata
            // only (a copy holding no data).
            fs::rename(merged + "/etc/conf.d", merged + "/etc/moved.d");
            EXPECT_GT(::getxattr((c + "/up/diff/etc/moved.d").c_str(), "trusted.overlay.redirect",
                                 nullptr, 0),
                      0);
            EXPECT_GE(::getxattr((c + "/up/diff/etc/os-release").c_str(),
                                 "trusted.overlay.metacopy", nullptr, 0),
                      0);
            readable(merged + "/etc/moved.d/one", "1");
        }
        const std::string tree = root_ + "/tree" + std::to_string(n++);
        EXPECT_TRUE(op("copy", {{"src", merged}, {"dst", tree}}));
        EXPECT_EQ(read(tree + "/bin/tool2"), "B");
        must_mount(::umount2(merged.c_str(), MNT_DETACH), "umount " + merged);
        fs::remove_all(c + "/up");  // a fresh upper layer for the next mount
        for (const std::string d : {"/up/diff", "/up/work"}) fs::create_directories(c + d);
    }
    // Layers on two file systems, numbered in one space.
    fs::create_directories("/dev/shm/low/etc");
    write("/dev/shm/low/etc/hosts", "h");
    const std::string xino =
        "lowerdir=/dev/shm/low,upperdir=" + c + "/up/diff,workdir=" + c + "/up/work,xino=on";
    must_mount(::mount("overlay", merged.c_str(), "overlay", 0, xino.c_str()), xino);
    struct stat real {
    }, shown{};
    ASSERT_EQ(::stat("/dev/shm/low/etc/hosts", &real), 0);
    ASSERT_EQ(::stat((merged + "/etc/hosts").c_str(), &shown), 0);
    EXPECT_NE(shown.st_ino, real.st_ino);
    readable(merged + "/etc/hosts", "h");
    must_mount(::umount2(merged.c_str(), MNT_DETACH), "umount " + merged);
}

// Overlays whose layers cannot be judged by their paths are not refused for what those do not
// show: one mounted over its own lower layer (as this kit mounts its own), one given relative
// layer paths (as a container runtime gives many layers), one whose layers' paths all lead
// nowhere here (as another namespace's do). A secret found at such a layer's path as it reads
// now is refused still (here one named through /proc, some process's view).
TEST_F(FileOps, OverlayLayersNotJudgedByTheirPathsAreSearchedByTheirTextAlone) {
    auto readable = [&](const std::string& p) {
        auto r = op("download", {{"path", p}});
        ASSERT_TRUE(r) << p << " → " << r.error().code << " " << r.error().message;
        EXPECT_EQ(json::parse(*r)["inline"], "bg==") << p;
    };
    for (const std::string d : {"/self", "/su", "/sw", "/rel/a", "/rel/u", "/rel/w", "/rel/m",
                                "/gone/a", "/gone/b", "/gone/m", "/p1", "/p2"})
        fs::create_directories(root_ + d);
    // Over its own lower layer.
    const std::string self = root_ + "/self";
    write(self + "/notes", "n");
    const std::string own =
        "lowerdir=" + self + ",upperdir=" + root_ + "/su,workdir=" + root_ + "/sw";
    must_mount(::mount("overlay", self.c_str(), "overlay", 0, own.c_str()), own);
    readable(self + "/notes");
    // Relative layer paths, read from the mounting process's working directory.
    write(root_ + "/rel/a/notes", "n");
    const int cwd = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(cwd, 0);
    ASSERT_EQ(::chdir((root_ + "/rel").c_str()), 0);
    const int mounted = ::mount("overlay", "m", "overlay", 0, "lowerdir=a,upperdir=u,workdir=w");
    ASSERT_EQ(::fchdir(cwd), 0);
    ::close(cwd);
    must_mount(mounted, "relative layers");
    readable(root_ + "/rel/m/notes");
    // Layers whose paths lead nowhere now.
    write(root_ + "/p1/notes", "n");
    fs::create_directories(root_ + "/p2/sub");
    const std::string a = root_ + "/gone/a";
    const std::string b = root_ + "/gone/b";
    must_mount(::mount((root_ + "/p1").c_str(), a.c_str(), nullptr, MS_BIND, nullptr), "bind");
    must_mount(::mount((root_ + "/p2").c_str(), b.c_str(), nullptr, MS_BIND, nullptr), "bind");
    const std::string foreign = "lowerdir=" + a + ":" + b;
    must_mount(::mount("overlay", (root_ + "/gone/m").c_str(), "overlay", 0, foreign.c_str()),
               foreign);
    for (const std::string& layer : {a, b}) {
        must_mount(::umount2(layer.c_str(), MNT_DETACH), "umount " + layer);
        fs::remove(layer);
    }
    readable(root_ + "/gone/m/notes");
    // Through /proc.
    write("/etc/opt/veltrane/agent-server/agent.key", "PRIVATE KEY", 0600);
    const std::string proc = root_ + "/proc";
    fs::create_directories(proc);
    const std::string via_proc =
        "lowerdir=" + root_ + "/p1:/proc/self/root/etc/opt/veltrane/agent-server";
    must_mount(::mount("overlay", proc.c_str(), "overlay", 0, via_proc.c_str()), via_proc);
    ASSERT_EQ(read(proc + "/agent.key"), "PRIVATE KEY");
    EXPECT_EQ(
        err("download", {{"path", proc + "/agent.key"}}),
        (OpError{"ACCESS_DENIED", "Refusing to download a protected agent/host secret path: " +
                                      proc + "/agent.key"}));
    readable(proc + "/notes");
    for (const std::string m : {"/proc", "/gone/m", "/rel/m", "/self"})
        must_mount(::umount2((root_ + m).c_str(), MNT_DETACH), "umount " + m);
}

// The destination side never follows a link: a planted link at the destination, inside a tree
// merged into, or under a cross-device move ends the copy naming it, and nothing reaches the
// link's target.
TEST_F(FileOps, DestinationLinksAreNeverFollowed) {
    const std::string cfg = "/etc/opt/veltrane/agent-server";
    const std::string link = "Destination is a symbolic link; nothing is written through it: ";
    write(cfg + "/command-signing-mode.txt", "enforce");
    fs::create_directories(root_ + "/src");
    write(root_ + "/src/command-signing-mode.txt", "off");
    fs::create_directories(root_ + "/p");
    fs::create_directory_symlink(cfg, root_ + "/p/cfglink");
    fs::create_symlink(cfg + "/absent", root_ + "/p/dangling");
    // A tree to merge into that holds the link one level down.
    fs::create_directories(root_ + "/merge/sub");
    fs::create_directory_symlink(cfg, root_ + "/merge/sub/nested");
    fs::create_directories(root_ + "/deep/nested");
    write(root_ + "/deep/nested/command-signing-mode.txt", "off");
    write(root_ + "/deep/top", "t");
    // A source on another file system, for the cross-device moves.
    fs::create_directories("/dev/shm/mv/sub/nested");
    write("/dev/shm/mv/sub/nested/command-signing-mode.txt", "off");
    write("/dev/shm/mvfile", "off");
    fs::create_directories(root_ + "/mvdst");
    fs::create_directory_symlink(cfg, root_ + "/mvdst/sub");

    struct Case {
        std::string op;
        json args;
        std::string named;
    };
    const std::vector<Case> cases = {
        {"copy", {{"src", root_ + "/src"}, {"dst", root_ + "/p/cfglink"}}, root_ + "/p/cfglink"},
        {"copy",
         {{"src", root_ + "/src/command-signing-mode.txt"}, {"dst", root_ + "/p/dangling"}},
         root_ + "/p/dangling"},
        {"copy",
         {{"src", root_ + "/src"}, {"dst", root_ + "/p/dangling/new"}},
         root_ + "/p/dangling"},
        {"copy",
         {{"src", root_ + "/deep"}, {"dst", root_ + "/merge/sub"}},
         root_ + "/merge/sub/nested"},
        {"move",
         {{"src", "/dev/shm/mv"}, {"dst", root_ + "/mvdst"}, {"overwrite", true}},
         root_ + "/mvdst/sub"},
        {"move",
         {{"src", "/dev/shm/mvfile"}, {"dst", root_ + "/p/cfglink"}, {"overwrite", true}},
         root_ + "/p/cfglink"},
    };
    for (const auto& c : cases) {
        auto r = handle(c.op, c.args);
        EXPECT_EQ(r.status, kFailed) << c.op << " " << c.args.dump();
        EXPECT_EQ((OpError{r.error_code, r.error_message}), (OpError{"FILE_ERROR", link + c.named}))
            << c.op << " " << c.args.dump();
    }
    EXPECT_EQ(read(cfg + "/command-signing-mode.txt"), "enforce");
    EXPECT_FALSE(fs::exists(cfg + "/absent"));
    EXPECT_EQ(std::distance(fs::directory_iterator(cfg), fs::directory_iterator()), 1);
    // The sources of the failed moves were kept.
    EXPECT_EQ(read("/dev/shm/mv/sub/nested/command-signing-mode.txt"), "off");
    EXPECT_EQ(read("/dev/shm/mvfile"), "off");
    EXPECT_TRUE(fs::is_symlink(root_ + "/p/cfglink"));

    // Without links the same copies, merges and moves go through.
    fs::remove(root_ + "/merge/sub/nested");
    EXPECT_TRUE(op("copy", {{"src", root_ + "/deep"}, {"dst", root_ + "/merge/sub"}}));
    EXPECT_EQ(read(root_ + "/merge/sub/nested/command-signing-mode.txt"), "off");
    fs::remove(root_ + "/mvdst/sub");
    EXPECT_TRUE(
        op("move", {{"src", "/dev/shm/mv"}, {"dst", root_ + "/mvdst"}, {"overwrite", true}}));
    EXPECT_EQ(read(root_ + "/mvdst/sub/nested/command-signing-mode.txt"), "off");
    EXPECT_FALSE(fs::exists("/dev/shm/mv"));
    EXPECT_TRUE(op("copy", {{"src", root_ + "/src"}, {"dst", root_ + "/fresh/a/b"}}));
    EXPECT_EQ(read(root_ + "/fresh/a/b/command-signing-mode.txt"), "off");
}

TEST_F(FileOps, CopiesAndMoves) {
    fs::create_directories(root_ + "/a/sub");
    write(root_ + "/a/sub/f", "data");
    fs::create_symlink("/nonexistent/target", root_ + "/a/sub/link");
    write(root_ + "/suid", "#!/bin/sh\n", 04755);
    ::chmod((root_ + "/suid").c_str(), 06755);
    write(root_ + "/a/sub/suid", "#!/bin/sh\n", 06750);

    EXPECT_EQ(err("copy", {{"src", root_ + "/a"}, {"dst", root_ + "/a/b"}}),
              (OpError{"INVALID_ARGS",
                       "Cannot copy a directory into itself or a subdirectory of itself"}));
    EXPECT_TRUE(op("copy", {{"src", root_ + "/a"}, {"dst", root_ + "/ab"}}));
    EXPECT_EQ(read(root_ + "/ab/sub/f"), "data");
    EXPECT_EQ(fs::read_symlink(root_ + "/ab/sub/link"), "/nonexistent/target");
    EXPECT_EQ(err("copy", {{"src", root_ + "/suid"}, {"dst", root_ + "/ab"}}),
              (OpError{"DEST_EXISTS", "Destination already exists: /tmp/t/ab"}));

    // Copies drop set-user-ID and set-group-ID, alone and in a tree.
    EXPECT_TRUE(op("copy", {{"src", root_ + "/suid"}, {"dst", root_ + "/suid-copy"}}));
    struct stat st {};
    ASSERT_EQ(::stat((root_ + "/suid-copy").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat((root_ + "/ab/sub/suid").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);

    EXPECT_EQ(err("delete", {{"path", root_ + "/ab"}}),
              (OpError{"FILE_ERROR", "Directory is not empty; pass recursive=true: /tmp/t/ab"}));
    EXPECT_TRUE(op("delete", {{"path", root_ + "/ab"}, {"recursive", true}}));
    EXPECT_FALSE(fs::exists(root_ + "/ab"));

    // Levels 0 to 256 of a tree are copied; a directory at level 257 ends the copy.
    std::string deep = root_ + "/deep";
    for (int i = 0; i < 256; ++i) deep += "/d";
    fs::create_directories(deep);
    write(deep + "/leaf", "l");
    EXPECT_TRUE(op("copy", {{"src", root_ + "/deep"}, {"dst", root_ + "/deep-copy"}}));
    EXPECT_EQ(read(root_ + "/deep-copy" + deep.substr(root_.size() + 5) + "/leaf"), "l");
    fs::create_directories(deep + "/d");
    EXPECT_EQ(err("copy", {{"src", root_ + "/deep"}, {"dst", root_ + "/deep-copy2"}}),
              (OpError{"FILE_ERROR", "Directory nesting exceeds the 256-level copy limit"}));

    EXPECT_EQ(err("move", {{"src", root_ + "/a"}, {"dst", root_ + "/suid"}}).code, "DEST_EXISTS");
    EXPECT_TRUE(op("rename", {{"path", root_ + "/a"}, {"newName", "c"}}));
    EXPECT_TRUE(fs::exists(root_ + "/c/sub/f"));
}

// A tree copy makes each destination directory (with the missing parents of the first) before
// it opens the source directory; when the source then fails, what was made stays.
TEST_F(FileOps, ATreeCopyMakesEachDestinationDirectoryBeforeItOpensTheSource) {
    const std::string pseudo = "Refusing to read a pseudo-filesystem path: ";
    EXPECT_EQ(err("copy", {{"src", "/sys/kernel/mm"}, {"dst", root_ + "/fresh/a/b"}}),
              (OpError{"INVALID_ARGS", pseudo + "/sys/kernel/mm"}));
    EXPECT_TRUE(fs::is_directory(root_ + "/fresh/a/b"));
    EXPECT_TRUE(fs::is_empty(root_ + "/fresh/a/b"));
    // One level down: the directory for the refused source is made, then the copy ends.
    fs::create_directories(root_ + "/tree/sys");
    must_mount(::mount("/sys/kernel/mm", (root_ + "/tree/sys").c_str(), nullptr, MS_BIND, nullptr),
               "bind /sys/kernel/mm");
    EXPECT_EQ(err("copy", {{"src", root_ + "/tree"}, {"dst", root_ + "/copy"}}),
              (OpError{"INVALID_ARGS", pseudo + root_ + "/tree/sys"}));
    EXPECT_TRUE(fs::is_directory(root_ + "/copy/sys"));
    EXPECT_TRUE(fs::is_empty(root_ + "/copy/sys"));
    must_mount(::umount2((root_ + "/tree/sys").c_str(), MNT_DETACH), "umount");
}

// A recursive delete removes entries in the order the directory lists them; the first entry
// that cannot be removed ends it with its error, and the entries after it stay.
TEST_F(FileOps, ARecursiveDeleteEndsAtTheFirstEntryItCannotRemove) {
    const std::string dir = root_ + "/del";
    fs::create_directories(dir);
    for (int i = 0; i < 6; ++i) {
        fs::create_directories(dir + "/d" + std::to_string(i) + "/inner");
        write(dir + "/d" + std::to_string(i) + "/inner/f", "x");
    }
    std::vector<std::string> order;  // as the directory lists them
    for (const auto& e : fs::directory_iterator(dir)) order.push_back(e.path().filename());
    ASSERT_EQ(order.size(), 6u);
    // The third entry holds, two levels down, a file that cannot be removed.
    const std::string stuck = dir + "/" + order[2] + "/inner/f";
    auto set_immutable = [&](bool on) {
        const int f = ::open(stuck.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(f, 0);
        // The inode flags of linux/fs.h (which clashes with sys/mount.h).
        constexpr unsigned long kGetFlags = _IOR('f', 1, long);
        constexpr unsigned long kSetFlags = _IOW('f', 2, long);
        constexpr int kImmutable = 0x10;
        int flags = 0;
        ASSERT_EQ(::ioctl(f, kGetFlags, &flags), 0);
        flags = on ? (flags | kImmutable) : (flags & ~kImmutable);
        ASSERT_EQ(::ioctl(f, kSetFlags, &flags), 0);
        ::close(f);
    };
    set_immutable(true);
    EXPECT_EQ(err("delete", {{"path", dir}, {"recursive", true}}),
              (OpError{"ACCESS_DENIED", "Operation not permitted (os error 1)"}));
    EXPECT_FALSE(fs::exists(dir + "/" + order[0]));
    EXPECT_FALSE(fs::exists(dir + "/" + order[1]));
    EXPECT_TRUE(fs::exists(stuck));
    for (std::size_t i = 3; i < order.size(); ++i)
        EXPECT_EQ(read(dir + "/" + order[i] + "/inner/f"), "x") << order[i];
    set_immutable(false);
    EXPECT_TRUE(op("delete", {{"path", dir}, {"recursive", true}}));
    EXPECT_FALSE(fs::exists(dir));
}

// Besides /proc and /sys, the opened object of a download or a copy is judged by its file
// system: a file of any kernel-made file system mounted elsewhere is refused as a
// pseudo-filesystem path.
TEST_F(FileOps, FilesOfKernelFileSystemsMountedElsewhereAreRefused) {
    struct Case {
        const char* type;
        const char* options;
        const char* file;
    };
    const std::vector<Case> cases = {
        {"proc", nullptr, "uptime"},
        {"sysfs", nullptr, "kernel/uevent_seqnum"},
        {"cgroup2", nullptr, "cgroup.procs"},
        {"cgroup", "none,name=veltrane-test", "cgroup.procs"},
        {"debugfs", nullptr, "devices_deferred"},
        {"tracefs", nullptr, "README"},
        {"securityfs", nullptr, "lsm"},
    };
    int checked = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        const std::string where = root_ + "/fs/" + c.type;
        fs::create_directories(where);
        if (::mount("none", where.c_str(), c.type, 0, c.options) != 0) continue;
        const std::string file = where + "/" + c.file;
        if (fs::is_regular_file(file)) {
            ++checked;
            EXPECT_EQ(err("download", {{"path", file}}),
                      (OpError{"INVALID_ARGS",
                               "Refusing to download a pseudo-filesystem path: " + file}));
            EXPECT_EQ(
                err("copy", {{"src", file}, {"dst", root_ + "/out-" + c.type}}),
                (OpError{"INVALID_ARGS", "Refusing to read a pseudo-filesystem path: " + file}));
            EXPECT_FALSE(fs::exists(root_ + "/out-" + c.type));
        }
        must_mount(::umount2(where.c_str(), MNT_DETACH), std::string("umount ") + c.type);
    }
    EXPECT_GE(checked, 3);  // proc, sysfs and cgroup2 mount in any mount namespace of root
}

TEST_F(FileOps, CrossDeviceMovesKeepOwnerModeAndTimes) {
    fs::create_directories("/dev/shm/tree/d");
    write("/dev/shm/tree/d/f", "payload", 0640);
    ASSERT_EQ(::chown("/dev/shm/tree/d/f", 1234, 2345), 0);
    const timespec old[2] = {{1000000000, 0}, {1000000000, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, "/dev/shm/tree/d/f", old, 0), 0);
    write("/dev/shm/single", "one", 0600);
    ASSERT_EQ(::chown("/dev/shm/single", 1234, 1234), 0);

    EXPECT_TRUE(op("move", {{"src", "/dev/shm/single"}, {"dst", root_ + "/single"}}));
    EXPECT_FALSE(fs::exists("/dev/shm/single"));
    struct stat st {};
    ASSERT_EQ(::stat((root_ + "/single").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    EXPECT_TRUE(op("move", {{"src", "/dev/shm/tree"}, {"dst", root_ + "/tree"}}));
    EXPECT_FALSE(fs::exists("/dev/shm/tree"));
    ASSERT_EQ(::stat((root_ + "/tree/d/f").c_str(), &st), 0);
    EXPECT_EQ(read(root_ + "/tree/d/f"), "payload");
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 2345u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
    EXPECT_EQ(json::parse(*op("stat", {{"path", root_ + "/tree/d/f"}}))["modified"],
              "2001-09-09T01:46:40.123456789+00:00");

    // A FIFO cannot be carried over: the source stays and the move fails naming it.
    fs::create_directories("/dev/shm/withfifo");
    write("/dev/shm/withfifo/keep", "k");
    ASSERT_EQ(::mkfifo("/dev/shm/withfifo/pipe", 0600), 0);
    EXPECT_EQ(err("move", {{"src", "/dev/shm/withfifo"}, {"dst", root_ + "/withfifo"}}),
              (OpError{"FILE_ERROR",
                       "Could not carry over /dev/shm/withfifo/pipe; the source was kept: "
                       "/dev/shm/withfifo"}));
    EXPECT_TRUE(fs::exists("/dev/shm/withfifo/keep"));
}

}  // namespace
