// The package managers' output as the patch engines read it: apt's upgradable listing (each
// entry turned into a patch), apt-get's failure text with the lock holder of its progress
// lines, the reboot list, dnf's check-update and security advisories (matched to the
// updates), and zypper's update listing. The first byte picks the reader; for the apt
// failure the next byte is the exit code and a NUL separates standard error from standard
// output.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "rmm_patching/linux_apt.hpp"
#include "rmm_patching/linux_dnf.hpp"
#include "rmm_patching/linux_engine.hpp"
#include "rmm_patching/linux_types.hpp"
#include "rmm_patching/linux_zypper.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace pm = rmm_patching;
    const auto in = fuzz_input::select(data, size, 6);
    const std::string_view t = in.rest;
    switch (in.choice) {
        case 0: {
            const std::vector<std::string> reboot = {"linux-image-generic", "libc6"};
            for (const auto& entry : pm::linux_engine::parse_upgradable(t))
                (void)pm::linux_engine::to_patch_info(entry, reboot);
            break;
        }
        case 1: {
            if (t.empty()) break;
            const auto code = static_cast<std::int32_t>(static_cast<unsigned char>(t.front()));
            const auto parts = fuzz_input::split<2>(t.substr(1));
            auto blocker = pm::linux_apt::classify_apt_failure(code, parts[0]);
            if (auto* locked = std::get_if<pm::linux_types::DpkgLocked>(&blocker))
                pm::linux_apt::fill_lock_holder(*locked, parts[1]);
            (void)pm::linux_types::to_json(blocker);
            (void)pm::linux_apt::truncate_snippet(parts[0]);
            break;
        }
        case 2:
            (void)pm::linux_reboot::parse_pkgs(t);
            (void)pm::linux_types::classify(t);
            break;
        case 3: {
            const auto parts = fuzz_input::split<2>(t);
            const auto updates = pm::linux_dnf::parse_check_update(parts[0]);
            const auto advisories = pm::linux_dnf::parse_updateinfo_security(parts[1]);
            for (const auto& u : updates) (void)pm::linux_dnf::to_patch_info(u, advisories, false);
            (void)pm::linux_dnf::truncate_snippet(t);
            break;
        }
        case 4:
            for (const auto& u : pm::linux_zypper::parse_list_updates(t))
                (void)pm::linux_zypper::to_patch_info(u, true);
            (void)pm::linux_zypper::truncate_snippet(t);
            break;
        case 5:
            (void)pm::linux_dnf::parse_updateinfo_security(t);
            break;
    }
    return 0;
}
