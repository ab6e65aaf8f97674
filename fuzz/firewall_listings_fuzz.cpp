// The firewall listing parsers: iptables-save (first byte 0 or 1), the nft ruleset, ufw's
// verbose status and firewalld's zone listing with its rich rules (detailed and summary
// forms), and the collect command's JSON of each parsed listing. The first byte picks the
// parser; firewalld's three texts are separated by NUL bytes.
#include <cstddef>
#include <cstdint>

#include "fuzz_input.hpp"
#include "rmm_firewall/commands.hpp"
#include "rmm_platform_linux/security/firewall.hpp"

namespace {

void report(const rmm_common::firewall::FirewallSnapshot& snapshot) {
    (void)rmm_firewall::collect_result_json(snapshot);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace fw = rmm_platform_linux::security::firewall;
    const auto in = fuzz_input::select(data, size, 6);
    const std::string_view t = in.rest;
    switch (in.choice) {
        case 0:
        case 1:
            if (auto s = fw::parse_iptables_detailed(t)) report(*s);
            (void)fw::parse_iptables(t);
            (void)fw::is_iptables_nft_ruleset(t);
            break;
        case 2:
            report(fw::parse_nft_detailed(t));
            (void)fw::parse_nft(t);
            (void)fw::is_iptables_nft_ruleset(t);
            break;
        case 3:
            if (auto s = fw::parse_ufw_detailed(t)) report(*s);
            (void)fw::parse_ufw(t);
            break;
        case 4: {
            const auto parts = fuzz_input::split<3>(t);
            report(fw::parse_firewalld_detailed(parts[0], parts[1], parts[2]));
            break;
        }
        case 5: {
            const auto parts = fuzz_input::split<2>(t);
            (void)fw::parse_firewalld_rich(parts[1], parts[0]);
            (void)fw::strip_iface(t);
            break;
        }
    }
    return 0;
}
