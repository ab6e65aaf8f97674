// A bounded world for real lynis audits in tests, so that their time follows lynis's own
// work and not the host's size: a default profile without plugins, repository refreshes,
// the host's long list of settings, and the checks whose work is the host's making (walks
// of /tmp, /home, logs and certificates, database, web, mail and other server configuration
// searches, open files, every mount, unit, init script and interface setting, the package
// databases) or that spend the most program runs for few findings (boot, name services,
// schedulers, insecure services, malware and file integrity tools, and the kernel, network,
// account and tool checks that give no finding on a test host), laid in a private mount
// namespace over the host's; and a program directory that holds only the programs lynis names
// (lynis scans every directory of its search path, entry by entry). Every section still runs.
//
//   auto world = rmm_testing::LynisWorld::create(tmp / "lynis");
//   in the namespace: world.profile over LynisWorld::kDefaultProfile;
//   in the namespace: a writable overlay over LynisWorld::kWrittenTree
//   run lynis with PATH=world.path_env() and HOME=world.home
#pragma once

#include <filesystem>
#include <string>

namespace rmm_testing {

struct LynisWorld {
    std::filesystem::path dir;      // everything below lies here
    std::filesystem::path bin;      // links to the programs lynis names
    std::filesystem::path profile;  // the bounded default profile
    std::filesystem::path home;     // HOME for the audit (rpm keeps its database under it)

    // The tree the package-manager queries of an audit write to (dnf's logs, cache and
    // history): a test lays a writable overlay over it in its namespace, and runs lynis with
    // HOME=home, so that the audit leaves the host's files as they were.
    static constexpr const char* kWrittenTree = "/var";

    // Where lynis finds its default profile.
    static constexpr const char* kDefaultProfile = "/etc/lynis/default.prf";

    // Twenty of lynis's test groups (its --tests-from-group value, in its own order) for an
    // audit that is not about the whole audit: 23 sections with their progress lines, a
    // warning and suggestions, at about a third of a whole audit's programs (about 1,900 of
    // 5,100; the kernel group alone, 4 sections, about 800).
    static constexpr const char* kFewerGroups =
        "memory_processes shells usb storage storage_nfs printers_spoolers firewalls ssh snmp "
        "ldap php banners scheduling crypto virtualization containers mac_frameworks "
        "file_permissions homedirs kernel_hardening";

    // The search path for lynis: the program directory alone.
    std::string path_env() const { return bin.string(); }

    // Lays the world out under `dir` (made if missing). The programs are those of /usr/sbin,
    // /usr/bin, /sbin and /bin whose names occur in lynis's script, include files, plugins
    // or default profile.
    static LynisWorld create(const std::filesystem::path& dir);
};

// The profile's text.
std::string bounded_lynis_profile();

}  // namespace rmm_testing
