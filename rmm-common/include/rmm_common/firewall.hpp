// The engine-neutral firewall vocabulary: the rule record, its chains, actions, protocols,
// the engine kinds, default policies, one complete listing, and the checks a rule from the
// control plane passes before an adapter turns it into command arguments. The platform's
// listing readers fill these records and the firewall feature changes rules with them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include <rmm_base/time_source.hpp>

namespace rmm_common::firewall {

enum class FirewallEngineKind : std::uint8_t {
    Ufw = 0,
    Iptables = 1,
    Nftables = 2,
    Firewalld = 3,
    None = 4
};
enum class FirewallChain : std::uint8_t {
    Input = 0,
    Output = 1,
    Forward = 2,
    NatPre = 3,
    NatPost = 4
};
enum class FirewallAction : std::uint8_t { Allow = 0, Drop = 1, Reject = 2, Log = 3, Return = 4 };
enum class FirewallProtocol : std::uint8_t { Any = 0, Tcp = 1, Udp = 2, Icmp = 3 };

// "ufw", "iptables", "nftables", "firewalld"; "none" for None.
std::string_view engine_text(FirewallEngineKind kind) noexcept;
// "INPUT", "OUTPUT", "FORWARD", "NAT_PRE", "NAT_POST".
std::string_view chain_text(FirewallChain chain) noexcept;
// "ALLOW", "DROP", "REJECT", "LOG", "RETURN".
std::string_view action_text(FirewallAction action) noexcept;
// "any", "tcp", "udp", "icmp".
std::string_view protocol_text(FirewallProtocol protocol) noexcept;
// The texts above, ASCII case ignored; nothing for any other text.
std::optional<FirewallChain> chain_from_text(std::string_view text) noexcept;
std::optional<FirewallAction> action_from_text(std::string_view text) noexcept;
std::optional<FirewallProtocol> protocol_from_text(std::string_view text) noexcept;

struct FirewallRule {
    std::string id;
    FirewallChain chain = FirewallChain::Input;
    FirewallAction action = FirewallAction::Allow;
    std::optional<FirewallProtocol> protocol;
    std::optional<std::string> source;
    std::optional<std::string> destination;
    std::optional<std::string> port;
    std::optional<std::string> interface_in;
    std::optional<std::string> interface_out;
    std::optional<std::vector<std::string>> conn_state;
    std::optional<std::string> comment;
    std::string raw;
    bool operator==(const FirewallRule&) const = default;
};

struct DefaultPolicies {
    std::optional<FirewallAction> input;
    std::optional<FirewallAction> output;
    std::optional<FirewallAction> forward;
    bool operator==(const DefaultPolicies&) const = default;
};

// {"INPUT":"DROP","FORWARD":"DROP"}: the present fields in the order INPUT, OUTPUT,
// FORWARD; {} when none is present.
std::string default_policies_json(const DefaultPolicies& policies);

struct FirewallSnapshot {
    std::vector<FirewallRule> rules;
    std::string collected_at;
    std::optional<std::string> raw_output;
    std::uint32_t rule_count = 0;
    FirewallEngineKind engine = FirewallEngineKind::Iptables;
    DefaultPolicies default_policies;
};

// The current UTC time of `time` as RFC 3339 with "+00:00" and as many fraction digits as the
// time needs (none, 3, 6 or 9).
std::string rfc3339_now(const rmm_base::TimeSource& time = rmm_base::system_time());

// Success, or the field's prefix and the first failure ("source: must not start with '-'").
[[nodiscard]] tl::expected<void, std::string> validate_firewall_rule(const FirewallRule& rule);
[[nodiscard]] tl::expected<void, std::string> validate_addr(std::string_view text);
[[nodiscard]] tl::expected<void, std::string> validate_ifname(std::string_view text);

}  // namespace rmm_common::firewall
