// The read side of the host firewall: which front end governs the host, its short summary
// for the security posture, and its full rule listing with the engine-specific parsers.
// Nothing here changes the firewall.
//
// Every firewall program runs through a `rmm_agent_api::FirewallRunner`: the system runner
// here starts real children (no shell, 60 s each, then the group is killed); tests hand in
// their own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <rmm_agent_api/firewall_runner.hpp>
#include <rmm_base/time_source.hpp>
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

// How long a read-only probe's answer is shared: long enough for the readers of one round
// (the posture, the listing's detection and rules), short enough that a change of the
// firewall, an operator's apply included, shows in the next round's readings.
inline constexpr std::chrono::seconds kProbeFreshFor{10};
// Answers larger than this (standard output and error together) are handed to the readers
// waiting for them but not kept, so that a host with a huge rule set does not hold it in
// memory between readings.
inline constexpr std::size_t kMaxKeptProbeBytes = 256 * 1024;

// A runner for the periodic readers of the firewall (the posture summary, the extended
// heartbeat's listing): a probe that another reader ran within `fresh_for` - the same
// program, arguments and locale - is answered with that run's result instead of running
// again, and a probe still running is waited for rather than started twice. So one round of
// readings detects the engine once, whichever readers take part. Commands with standard
// input go to the inner runner every time and are never shared; commands that change the
// firewall must not be given to this runner.
class SharedProbeRunner final : public FirewallRunner {
  public:
    explicit SharedProbeRunner(std::shared_ptr<FirewallRunner> inner,
                               std::chrono::nanoseconds fresh_for = kProbeFreshFor,
                               const rmm_base::TimeSource* time = &rmm_base::system_time());

    [[nodiscard]] tl::expected<FirewallCommandOutput, std::string> run(
        const FirewallCommand& command) override;

  private:
    using Result = tl::expected<FirewallCommandOutput, std::string>;
    struct Entry {
        rmm_base::TimeSource::MonoTime started;
        std::shared_future<Result> result;
    };
    std::shared_ptr<FirewallRunner> inner_;
    std::chrono::nanoseconds fresh_for_;
    const rmm_base::TimeSource* time_;
    std::mutex mutex_;
    std::map<std::string, Entry> entries_;
};

// The process's one shared runner of the periodic readers, over the system runner.
std::shared_ptr<FirewallRunner> shared_probe_runner();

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
