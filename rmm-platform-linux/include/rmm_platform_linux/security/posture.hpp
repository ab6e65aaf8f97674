// The security posture of the host: antivirus products, disk encryption (crypttab and the
// LUKS headers), the SELinux mode, AppArmor (security_apparmor.hpp), the firewall summary
// (firewall.hpp) and the unified cgroup hierarchy, assembled by `LinuxSecurityCollector`.
//
// Every probe only reads. Files are read under the context's root prefix; programs run
// through its command source with the agent's own environment, standard input closed,
// bounded like the other collectors' runs (15 s, then the process group is killed). A
// program that cannot be started, or is killed at the deadline, is a negative answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include <rmm_common/error.hpp>
#include <rmm_common/types/security.hpp>

#include "rmm_platform_linux/host.hpp"
#include "rmm_platform_linux/records.hpp"
#include "rmm_platform_linux/security/firewall.hpp"

namespace rmm_platform_linux::security {

using rmm_common::types::security::AntivirusState;
using rmm_common::types::security::LuksDeviceInfo;
using rmm_common::types::security::SecurityState;

namespace av {

// The bytes read from the end of each scanner log.
inline constexpr std::size_t kLogTailBytes = 65'536;

// True exactly when "systemctl is-active UNIT" started, exited 0 and printed "active".
bool systemctl_is_active(const HostContext& ctx, const std::string& unit);

// The time text of the last scan line ("Scanned files:" or "END Scan") of a scanner log.
std::optional<std::string> parse_last_scan_timestamp(std::string_view log);

// The last `kLogTailBytes` of the file as lossy UTF-8, its partial first line dropped when
// the file is longer; nothing when it cannot be opened, measured or read.
std::optional<std::string> read_log_tail(const std::filesystem::path& path);

// The first antivirus product found. `search_path` is the program search path the
// "bdscan" test walks (empty and relative elements skipped; none: no such test); the
// overload without it takes the context's.
AntivirusState detect_av(const HostContext& ctx);
AntivirusState detect_av(const HostContext& ctx, const std::optional<std::string>& search_path);

}  // namespace av

namespace luks {

// The devices of a crypttab (empty when the file does not exist); the read error of an
// existing file that cannot be read as UTF-8 text.
[[nodiscard]] tl::expected<std::vector<LuksDeviceInfo>, RmmError> parse_crypttab(
    const std::filesystem::path& path);

// Fills `active` from the device mapper and, for a "/dev/" source, the cipher, key size and
// header version from its LUKS header dump (all three or none).
void enrich_device(const HostContext& ctx, LuksDeviceInfo& device);

// The header fields of a "cryptsetup luksDump" output, all three or none.
struct LuksHeader {
    std::string cipher;
    std::uint32_t key_size_bits = 0;
    std::uint32_t version = 0;
};
std::optional<LuksHeader> parse_luks_dump(std::string_view dump);

}  // namespace luks

namespace selinux {

records::SelinuxStatus parse_getenforce(std::string_view text);
records::SelinuxStatus detect_status(const HostContext& ctx);

}  // namespace selinux

// The posture collector: no state of its own, every call probes afresh.
class LinuxSecurityCollector {
  public:
    explicit LinuxSecurityCollector(HostContext ctx = {},
                                    std::shared_ptr<rmm_agent_api::FirewallRunner> firewall = {});

    // Never fails: every probe degrades to its neutral value. Blocks until all have run.
    [[nodiscard]] tl::expected<SecurityState, RmmError> collect_state() const;

  private:
    HostContext ctx_;
    std::shared_ptr<rmm_agent_api::FirewallRunner> firewall_;
};

}  // namespace rmm_platform_linux::security
