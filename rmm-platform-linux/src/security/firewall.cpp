#include "rmm_platform_linux/security/firewall.hpp"

#include <rmm_base/process.hpp>

#include "../text_util.hpp"

namespace rmm_platform_linux::security::firewall {

namespace process = rmm_base::process;
namespace text = rmm_platform_linux::detail;

namespace {

class SystemFirewallRunner final : public FirewallRunner {
  public:
    tl::expected<FirewallCommandOutput, std::string> run(const FirewallCommand& command) override {
        process::Command cmd;
        cmd.program = command.program;
        cmd.args = command.args;
        cmd.env = process::current_env();
        if (command.c_locale) {
            process::env_set(cmd.env, "LC_ALL", "C");
            process::env_set(cmd.env, "LANG", "C");
        }
        cmd.stdin_mode = command.input ? process::StdinMode::Pipe : process::StdinMode::Null;
        process::Limits limits;
        limits.stdout_cap = 64 * 1024 * 1024;
        limits.stderr_cap = 4 * 1024 * 1024;
        limits.deadline = std::chrono::duration_cast<std::chrono::milliseconds>(
            rmm_agent_api::kFirewallCommandDeadline);
        auto out = process::run(std::move(cmd), limits, command.input.value_or(std::string{}));
        if (!out) return tl::unexpected(out.error().to_string());
        if (out->timed_out)
            return tl::unexpected(command.program + " timed out after " +
                                  std::to_string(rmm_agent_api::kFirewallCommandDeadline.count()) +
                                  " s");
        // Part of a listing or a saved state would pass for the whole.
        if (out->stdout_truncated)
            return tl::unexpected(command.program + " printed more than " +
                                  std::to_string(limits.stdout_cap) + " bytes");
        FirewallCommandOutput r;
        r.stdout_bytes = std::move(out->stdout_bytes);
        r.stderr_bytes = std::move(out->stderr_bytes);
        r.exited_zero = out->status.success();
        return r;
    }
};

tl::expected<FirewallCommandOutput, std::string> run(FirewallRunner& runner, std::string program,
                                                     std::vector<std::string> args,
                                                     bool c_locale = true) {
    FirewallCommand c;
    c.program = std::move(program);
    c.args = std::move(args);
    c.c_locale = c_locale;
    return runner.run(c);
}

// "which NAME" could be started and exited 0 (agent's own environment).
bool present(FirewallRunner& runner, const std::string& name) {
    auto r = run(runner, "which", {name}, false);
    return r && r->exited_zero;
}

FirewallState none_state() {
    FirewallState s;
    s.product_name = "none";
    s.engine = "none";
    return s;
}

}  // namespace

std::shared_ptr<FirewallRunner> system_firewall_runner() {
    static const auto runner = std::make_shared<SystemFirewallRunner>();
    return runner;
}

FirewallEngineKind detect_engine() {
    return detect_engine(*system_firewall_runner());
}
FirewallState detect_firewall() {
    return detect_firewall(*system_firewall_runner());
}
tl::expected<FirewallSnapshot, std::string> collect_snapshot() {
    return collect_snapshot(*system_firewall_runner());
}

FirewallEngineKind detect_engine(FirewallRunner& runner) {
    if (present(runner, "ufw")) {
        auto r = run(runner, "ufw", {"status"});
        if (r && !text::contains(r->stdout_bytes, "inactive")) return FirewallEngineKind::Ufw;
    }
    if (present(runner, "firewall-cmd")) {
        auto r = run(runner, "firewall-cmd", {"--state"});
        if (r && r->exited_zero) return FirewallEngineKind::Firewalld;
    }
    if (present(runner, "nft")) {
        auto r = run(runner, "nft", {"list", "ruleset"});
        if (r && r->exited_zero && !r->stdout_bytes.empty() &&
            !is_iptables_nft_ruleset(r->stdout_bytes))
            return FirewallEngineKind::Nftables;
    }
    if (present(runner, "iptables")) return FirewallEngineKind::Iptables;
    return FirewallEngineKind::None;
}

FirewallState detect_firewall(FirewallRunner& runner) {
    if (auto r = run(runner, "ufw", {"status", "verbose"}); r && r->exited_zero)
        return parse_ufw(text::utf8_lossy(r->stdout_bytes));
    if (auto r = run(runner, "firewall-cmd", {"--state"}, false); r) {
        const std::string state{text::trim(text::utf8_lossy(r->stdout_bytes))};
        if (r->exited_zero || !state.empty()) {
            FirewallState s;
            s.product_name = "firewalld";
            s.engine = "firewalld";
            s.enabled = state == "running";
            s.default_deny = s.enabled;
            if (auto all = run(runner, "firewall-cmd", {"--list-all"})) {
                const std::string listing1 = text::utf8_lossy(all->stdout_bytes);
                for (auto line : text::split_lines(listing1)) {
                    const auto core = text::trim(line);
                    const auto rest =
                        core.empty()
                            ? core
                            : line.substr(static_cast<std::size_t>(core.data() - line.data()));
                    if (text::starts_with(rest, "rule ") || text::contains(line, " rule "))
                        ++s.rule_count;
                }
            }
            return s;
        }
    }
    if (auto r = run(runner, "nft", {"list", "ruleset"}); r && r->exited_zero) {
        const auto out = text::utf8_lossy(r->stdout_bytes);
        if (!text::trim(out).empty() && !is_iptables_nft_ruleset(out)) return parse_nft(out);
    }
    if (auto r = run(runner, "iptables", {"-S"}); r && r->exited_zero) {
        const auto out = text::utf8_lossy(r->stdout_bytes);
        if (!text::trim(out).empty()) return parse_iptables(out);
    }
    return none_state();
}

FirewallState parse_ufw(std::string_view out) {
    FirewallState s;
    s.product_name = "ufw";
    s.engine = "ufw";
    const auto lines = text::split_lines(out);
    if (!lines.empty())
        s.enabled = text::contains(lines[0], "active") && !text::contains(lines[0], "inactive");
    for (auto line : lines) {
        if (text::starts_with(line, "Default:")) {
            s.default_deny = text::contains(line, "deny (incoming)");
            break;
        }
    }
    std::size_t sep = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (text::contains(lines[i], "--") && text::contains(lines[i], "------")) {
            sep = i;
            break;
        }
    }
    for (std::size_t i = sep + 1; i < lines.size(); ++i) {
        if (text::trim(lines[i]).empty()) break;
        ++s.rule_count;
    }
    return s;
}

FirewallState parse_nft(std::string_view out) {
    FirewallState s;
    s.product_name = "nftables";
    s.engine = "nftables";
    for (auto line : text::split_lines(out)) {
        const auto t = text::trim(line);
        if (!t.empty() && !text::starts_with(t, "table ") && !text::starts_with(t, "chain ") &&
            !text::starts_with(t, "type ") && !text::starts_with(t, "{") &&
            !text::starts_with(t, "}"))
            ++s.rule_count;
        if (text::contains(line, "hook input") && text::contains(line, "policy drop"))
            s.default_deny = true;
    }
    s.enabled = s.rule_count > 0;
    return s;
}

FirewallState parse_iptables(std::string_view out) {
    FirewallState s;
    s.product_name = "iptables";
    s.engine = "iptables";
    for (auto line : text::split_lines(out)) {
        if (text::starts_with(line, "-P INPUT ") &&
            (text::ends_with(line, " DROP") || text::ends_with(line, " REJECT")))
            s.default_deny = true;
        if (text::starts_with(line, "-A ")) ++s.rule_count;
    }
    s.enabled = s.rule_count > 0 || s.default_deny;
    return s;
}

bool is_iptables_nft_ruleset(std::string_view ruleset) {
    static constexpr std::string_view kTables[] = {"filter", "nat", "mangle", "raw", "security"};
    static constexpr std::string_view kChains[] = {"INPUT", "OUTPUT", "FORWARD", "PREROUTING",
                                                   "POSTROUTING"};
    bool any_table = false;
    for (auto line : text::split_lines(ruleset)) {
        const auto t = text::trim(line);
        if (text::starts_with(t, "table ")) {
            const auto w = text::split_ws(t.substr(6));
            if (w.size() < 2) return false;
            if (w[0] != "ip" && w[0] != "ip6") return false;
            std::string_view name = w[1];
            while (!name.empty() && name.back() == '{') name.remove_suffix(1);
            bool known = false;
            for (auto k : kTables) known = known || name == k;
            if (!known) return false;
            any_table = true;
        } else if (text::starts_with(t, "chain ")) {
            const auto w = text::split_ws(t.substr(6));
            if (w.empty()) return false;
            bool known = false;
            for (auto k : kChains) known = known || w[0] == k;
            if (!known) return false;
        } else if (text::starts_with(t, "set ") || text::starts_with(t, "map ") ||
                   text::starts_with(t, "flowtable ")) {
            return false;
        }
    }
    return any_table;
}

tl::expected<FirewallSnapshot, std::string> collect_snapshot(FirewallRunner& runner) {
    switch (detect_engine(runner)) {
        case FirewallEngineKind::None:
            return tl::unexpected(std::string("no supported firewall engine detected"));
        case FirewallEngineKind::Iptables: {
            // Only the IPv4 tables: the IPv6 counterpart is not consulted.
            auto r = run(runner, "iptables-save", {});
            if (!r) return tl::unexpected(r.error());
            return parse_iptables_detailed(text::utf8_lossy(r->stdout_bytes));
        }
        case FirewallEngineKind::Nftables: {
            auto r = run(runner, "nft", {"-a", "list", "ruleset"});
            if (!r) return tl::unexpected(r.error());
            return parse_nft_detailed(text::utf8_lossy(r->stdout_bytes));
        }
        case FirewallEngineKind::Firewalld: {
            auto z = run(runner, "firewall-cmd", {"--get-default-zone"});
            if (!z) return tl::unexpected(z.error());
            const std::string zone{text::trim(text::utf8_lossy(z->stdout_bytes))};
            auto all = run(runner, "firewall-cmd", {"--list-all", "--zone", zone});
            if (!all) return tl::unexpected(all.error());
            auto rich = run(runner, "firewall-cmd", {"--list-rich-rules", "--zone", zone});
            if (!rich) return tl::unexpected(rich.error());
            return parse_firewalld_detailed(text::utf8_lossy(all->stdout_bytes),
                                            text::utf8_lossy(rich->stdout_bytes), zone);
        }
        case FirewallEngineKind::Ufw: {
            auto r = run(runner, "ufw", {"status", "numbered", "verbose"});
            if (!r) return tl::unexpected(r.error());
            return parse_ufw_detailed(text::utf8_lossy(r->stdout_bytes));
        }
    }
    return tl::unexpected(std::string("no supported firewall engine detected"));
}

}  // namespace rmm_platform_linux::security::firewall
