// The argument JSON of the host administration commands: file operations, services, local
// accounts and processes. The first byte picks the command and its op; the rest is the
// command's args_json.
//
// Nothing here may change the host. The service and account tools are made unreachable
// (systemctl is a path that does not exist; PATH names no directory, so useradd and the other
// account tools cannot be found and nothing is spawned). Process ops stop after their
// arguments are read and checked: no signal is sent and no priority set. File operations run
// whole, so under the fuzzing engine LLVMFuzzerInitialize first moves the process into a
// private mount namespace where every file system is read-only, /dev is a tmpfs holding only
// null, zero, random and urandom, /mnt is a small writable tmpfs, and only the engine's
// corpus and artifact directories are writable again (give an artifact prefix for findings
// to be saved). The replayed seeds of the write ops name paths below /proc/self/status, a
// file of a pseudo file system, where nothing can be made.
#include <fcntl.h>
#include <linux/mount.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "fuzz_input.hpp"
#include "rmm_base/json.hpp"
#include "rmm_services_linux/file_dispatch.hpp"
#include "rmm_services_linux/localusers_dispatch.hpp"
#include "rmm_services_linux/process_dispatch.hpp"
#include "rmm_services_linux/service_dispatch.hpp"

namespace {

enum class Family { File, Service, Accounts, Process };
struct Op {
    Family family;
    std::string_view name;
};
constexpr std::array kOps{
    Op{Family::File, "list"},
    Op{Family::File, "stat"},
    Op{Family::File, "mkdir"},
    Op{Family::File, "delete"},
    Op{Family::File, "rename"},
    Op{Family::File, "copy"},
    Op{Family::File, "move"},
    Op{Family::File, "upload"},
    Op{Family::File, "download"},
    Op{Family::File, "chmod"},
    Op{Family::Service, "list"},
    Op{Family::Service, "query"},
    Op{Family::Service, "start"},
    Op{Family::Service, "stop"},
    Op{Family::Service, "restart"},
    Op{Family::Service, "set_start_type"},
    Op{Family::Accounts, "list_users"},
    Op{Family::Accounts, "list_groups"},
    Op{Family::Accounts, "get_user"},
    Op{Family::Accounts, "create_user"},
    Op{Family::Accounts, "delete_user"},
    Op{Family::Accounts, "enable"},
    Op{Family::Accounts, "disable"},
    Op{Family::Accounts, "unlock"},
    Op{Family::Accounts, "add_group"},
    Op{Family::Accounts, "remove_group"},
    Op{Family::Accounts, "create_group"},
    Op{Family::Accounts, "delete_group"},
    Op{Family::Accounts, "reset_password"},
    Op{Family::Process, "kill"},
    Op{Family::Process, "query"},
    Op{Family::Process, "set_priority"},
};

// Set before main: no account tool can be found whatever reads the environment.
const bool kNoTools = [] {
    ::setenv("PATH", "/nonexistent-fuzz-path", 1);
    return true;
}();

[[noreturn]] void die(const char* what) {
    std::perror(what);
    std::abort();
}

void make_writable(const std::string& dir) {
    std::error_code ec;
    if (dir.empty() || !std::filesystem::is_directory(dir, ec)) return;
    if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) die("bind");
    if (::mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT, nullptr) != 0)
        die("remount rw");
}

// args_json as a JSON object, or an empty object when it is not one (as the handlers read it).
nlohmann::json args_object(std::string_view text) {
    auto parsed = rmm_base::json::parse_bounded(text);
    if (!parsed || !parsed->is_object()) return nlohmann::json::object();
    return std::move(*parsed);
}

void process_op(std::string_view op, std::string_view text) {
    namespace pd = rmm_services_linux::process_dispatch;
    const nlohmann::json args = args_object(text);
    const auto pid = pd::arg_u32(args, "pid");
    if (op == "kill") {
        (void)(args.value("tree", nlohmann::json()) == nlohmann::json(true));
        (void)(args.value("force", nlohmann::json()) == nlohmann::json(true));
    } else if (op == "query") {
        if (pid)
            if (auto dto = pd::build_dto(*pid, pd::AccountMap{})) (void)pd::to_json_text(*dto);
    } else if (op == "set_priority") {
        if (auto it = args.find("priority"); it != args.end() && it->is_string())
            (void)pd::priority_to_nice(it->get<std::string>());
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    (void)kNoTools;
    if (::unshare(CLONE_NEWNS) != 0) die("unshare");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) die("private");
    mount_attr attr{};
    attr.attr_set = MOUNT_ATTR_RDONLY;
    if (::syscall(SYS_mount_setattr, AT_FDCWD, "/", AT_RECURSIVE, &attr, sizeof attr) != 0)
        die("read-only");
    // /dev: empty but for the harmless character devices the runtime may open.
    if (::mount("tmpfs", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC, "size=64k,mode=755") != 0)
        die("/dev");
    for (const auto& [name, minor] : {std::pair{"/dev/null", 3u}, std::pair{"/dev/zero", 5u},
                                      std::pair{"/dev/random", 8u}, std::pair{"/dev/urandom", 9u}})
        if (::mknod(name, S_IFCHR | 0666, makedev(1, minor)) != 0) die(name);
    if (::mount("tmpfs", "/mnt", "tmpfs", MS_NOSUID | MS_NODEV, "size=16m,mode=1777") != 0)
        die("/mnt");
    // The engine writes new inputs to its corpus directories and findings to the artifact
    // prefix's directory (give one: the working directory stays read-only).
    for (int i = 1; i < *argc; ++i) {
        const std::string_view arg = (*argv)[i];
        if (arg.empty()) continue;
        if (arg.front() != '-') {
            make_writable(std::string(arg));
            continue;
        }
        for (std::string_view flag : {"-artifact_prefix=", "-exact_artifact_path="}) {
            if (arg.substr(0, flag.size()) != flag) continue;
            const std::filesystem::path p(std::string(arg.substr(flag.size())));
            make_writable(std::filesystem::absolute(p).parent_path().string());
        }
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace sl = rmm_services_linux;
    const auto in = fuzz_input::select(data, size, kOps.size());
    const Op op = kOps[in.choice];
    switch (op.family) {
        case Family::File:
            (void)sl::file_dispatch::run_op(op.name, in.rest);
            break;
        case Family::Service: {
            sl::service_dispatch::ServiceOpsConfig config;
            config.systemctl = "/nonexistent-fuzz-path/systemctl";
            (void)sl::service_dispatch::run_op(op.name, in.rest, config);
            break;
        }
        case Family::Accounts:
            (void)sl::localusers_dispatch::run_op(op.name, args_object(in.rest));
            break;
        case Family::Process:
            process_op(op.name, in.rest);
            break;
    }
    return 0;
}
