// Changing the host firewall through the active front end: one stateless adapter per
// engine behind `FirewallEngineAdapter`, the factory `select_adapter` and the command
// builder `cmd`. Every program runs without a shell, with LC_ALL and LANG set to "C", for at
// most 60 s.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <rmm_agent_api/firewall_runner.hpp>
#include <rmm_common/firewall.hpp>
#include <tl/expected.hpp>

namespace rmm_firewall {

using rmm_agent_api::FirewallCommand;
using rmm_agent_api::FirewallRunner;
using rmm_common::firewall::FirewallEngineKind;
using rmm_common::firewall::FirewallRule;

class FirewallEngineAdapter {
  public:
    virtual ~FirewallEngineAdapter() = default;
    [[nodiscard]] virtual FirewallEngineKind engine() const = 0;
    [[nodiscard]] virtual tl::expected<std::string, std::string> snapshot() = 0;
    [[nodiscard]] virtual tl::expected<void, std::string> restore(std::string_view snapshot) = 0;
    [[nodiscard]] virtual tl::expected<std::string, std::string> add(const FirewallRule& rule) = 0;
    [[nodiscard]] virtual tl::expected<void, std::string> remove(std::string_view id) = 0;
    // Delete of `id`, then (only when it worked) add of `rule`.
    [[nodiscard]] tl::expected<std::string, std::string> replace(std::string_view id,
                                                                 const FirewallRule& rule);
    [[nodiscard]] virtual tl::expected<void, std::string> persist() = 0;
};

// A command for `program` with LC_ALL and LANG set to "C".
FirewallCommand cmd(std::string program);

// The adapter of `kind`; none for FirewallEngineKind::None. Runs its programs through
// `runner`.
std::unique_ptr<FirewallEngineAdapter> select_adapter(FirewallEngineKind kind,
                                                      std::shared_ptr<FirewallRunner> runner);

// "%41" -> "A"; a "%" not followed by two hexadecimal digits stays; lossy UTF-8.
std::string url_decode(std::string_view text);
// The rich-rule text as it stands in an id: space, double quote, "%", ":" and backslash
// written as "%XX".
std::string rich_encode(std::string_view text);

// Fixed files the adapters read and write.
struct FirewallFiles {
    std::string ufw_user_rules = "/etc/ufw/user.rules";
    std::string ufw_user6_rules = "/etc/ufw/user6.rules";
    std::string iptables_dir = "/etc/iptables";
    std::string nftables_conf = "/etc/nftables.conf";
};

}  // namespace rmm_firewall
