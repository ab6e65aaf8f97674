// The read side of the host firewall: which front end governs the host, its short summary
// for the security posture, and its full rule listing with the engine-specific parsers.
// Nothing here changes the firewall.
//
// Every firewall program runs through a `FirewallCommandRunner`: the system runner starts
// real children (no shell, 60 s each, then the group is killed); tests hand in their own.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "rmm_platform_linux/security/firewall_rule.hpp"

namespace rmm_platform_linux::security::firewall {

using firewall_rule::DefaultPolicies;
using firewall_rule::FirewallEngineKind;
using firewall_rule::FirewallSnapshot;

// One firewall program run: argv, whether LC_ALL and LANG are set to "C" on top of the
// agent's environment, and what goes to its standard input (none: the null device).
struct FirewallCommand {
    std::string program;
    std::vector<std::string> args;
    bool c_locale = true;
    std::optional<std::string> input;
};

struct FirewallCommandOutput {
    std::string stdout_bytes;
    std::string stderr_bytes;
    bool exited_zero = false;  // ended normally with exit code 0
};

// How long one firewall program may run before its process group is killed.
inline constexpr std::chrono::seconds kFirewallCommandDeadline{60};

class FirewallCommandRunner {
  public:
    virtual ~FirewallCommandRunner() = default;
    // The finished run, or why it could not be run: the system's start failure text, or
    // "{program} timed out after 60 s".
    [[nodiscard]] virtual tl::expected<FirewallCommandOutput, std::string> run(
        const FirewallCommand& command) = 0;
};

std::shared_ptr<FirewallCommandRunner> system_firewall_runner();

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
FirewallEngineKind detect_engine(FirewallCommandRunner& runner);
// The posture summary.
FirewallState detect_firewall();
FirewallState detect_firewall(FirewallCommandRunner& runner);
// The full listing of the active engine, or the error text.
[[nodiscard]] tl::expected<FirewallSnapshot, std::string> collect_snapshot();
[[nodiscard]] tl::expected<FirewallSnapshot, std::string> collect_snapshot(
    FirewallCommandRunner& runner);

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

namespace rmm_platform_linux::security::firewall_text {
// Text helpers the firewall code shares: lines (a "\r" before "\n" dropped, no empty last
// line), Unicode trimming, words, strict unsigned decimals, lossy UTF-8.
std::vector<std::string_view> lines(std::string_view text);
std::string_view trim(std::string_view text);
std::string_view trim_end(std::string_view text);
std::vector<std::string_view> words(std::string_view text);
std::optional<std::uint32_t> parse_u32(std::string_view text);
std::optional<std::uint64_t> parse_u64(std::string_view text);
std::string utf8_lossy(std::string_view bytes);
}  // namespace rmm_platform_linux::security::firewall_text
