// The read side of the host firewall: which front end governs the host, its short summary
// for the security posture, and its full rule listing with the engine-specific parsers.
// Nothing here changes the firewall.
//
// Every firewall program runs through a `rmm_agent_api::FirewallRunner`: the system runner
// here starts real children (no shell, 60 s each, then the group is killed); tests hand in
// their own. Nothing is kept between calls: every reading runs its programs afresh.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <rmm_agent_api/firewall_runner.hpp>
#include <rmm_common/firewall.hpp>
#include <tl/expected.hpp>

namespace rmm_platform_linux::security::firewall {

using rmm_agent_api::FirewallCommand;
using rmm_agent_api::FirewallCommandOutput;
using rmm_agent_api::FirewallRunner;
using rmm_common::firewall::DefaultPolicies;
using rmm_common::firewall::FirewallEngineKind;
using rmm_common::firewall::FirewallSnapshot;

// The runner that starts real children.
std::shared_ptr<FirewallRunner> system_firewall_runner();

// The posture summary of the active front end.
struct FirewallState {
    std::string product_name;
    std::string engine;
    bool enabled = false;
    std::uint32_t rule_count = 0;
    bool default_deny = false;
    std::optional<bool> stealth_mode;  // never set
    bool operator==(const FirewallState&) const = default;
};

// The front end that governs the host (ufw, firewalld, nftables, iptables in that order).
FirewallEngineKind detect_engine();
FirewallEngineKind detect_engine(FirewallRunner& runner);
// The posture summary.
FirewallState detect_firewall();
FirewallState detect_firewall(FirewallRunner& runner);
// The full listing of the active engine, or the error text.
[[nodiscard]] tl::expected<FirewallSnapshot, std::string> collect_snapshot();
[[nodiscard]] tl::expected<FirewallSnapshot, std::string> collect_snapshot(FirewallRunner& runner);

// Summary parsers.
FirewallState parse_ufw(std::string_view status_verbose);
FirewallState parse_nft(std::string_view ruleset);
FirewallState parse_iptables(std::string_view iptables_s);

// True when every table of the ruleset is one that iptables (nf_tables backend) makes: ip
// or ip6 family; filter, nat, mangle, raw or security; chains INPUT, OUTPUT, FORWARD,
// PREROUTING or POSTROUTING. Such a ruleset belongs to iptables, not to nftables.
bool is_iptables_nft_ruleset(std::string_view ruleset);

// Detailed listing parsers.
[[nodiscard]] tl::expected<FirewallSnapshot, std::string> parse_iptables_detailed(
    std::string_view text);
FirewallSnapshot parse_nft_detailed(std::string_view text);
[[nodiscard]] tl::expected<FirewallSnapshot, std::string> parse_ufw_detailed(std::string_view text);
FirewallSnapshot parse_firewalld_detailed(std::string_view list_all, std::string_view rich_rules,
                                          std::string_view zone);
// "A on eth0" -> ("A", "eth0"); "A" -> ("A", none).
std::pair<std::string, std::optional<std::string>> strip_iface(std::string_view text);
// The value of ` K="…"` in a rich rule.
std::optional<std::string> parse_firewalld_rich(std::string_view rule, std::string_view key);

}  // namespace rmm_platform_linux::security::firewall
