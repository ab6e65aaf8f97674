#include "rmm_firewall/firewall_writer.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <set>

#include "text.hpp"

namespace rmm_firewall {

namespace ft = rmm_firewall::text;
namespace fr = rmm_common::firewall;
using fr::FirewallAction;
using fr::FirewallChain;
using fr::FirewallProtocol;
using rmm_agent_api::FirewallCommandOutput;
using Result = tl::expected<FirewallCommandOutput, std::string>;

namespace {

const FirewallFiles kFiles{};

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::string os_text(int err) {
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

tl::expected<void, std::string> write_file(const std::string& path, std::string_view bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) return tl::unexpected(os_text(errno));
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    f.close();
    if (!f) return tl::unexpected(os_text(errno ? errno : EIO));
    return {};
}

std::optional<std::string> read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return std::nullopt;
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (f.bad()) return std::nullopt;
    return s;
}

// Base: the runner, and a run whose exit status is checked (stderr as the error).
class AdapterBase : public FirewallEngineAdapter {
  public:
    explicit AdapterBase(std::shared_ptr<FirewallRunner> runner) : runner_(std::move(runner)) {}

  protected:
    Result run(std::string program, std::vector<std::string> args,
               std::optional<std::string> input = std::nullopt) {
        auto c = cmd(std::move(program));
        c.args = std::move(args);
        c.input = std::move(input);
        return runner_->run(c);
    }
    tl::expected<std::string, std::string> checked(std::string program,
                                                   std::vector<std::string> args) {
        auto r = run(std::move(program), std::move(args));
        if (!r) return tl::unexpected(r.error());
        if (!r->exited_zero) return tl::unexpected(ft::utf8_lossy(r->stderr_bytes));
        return std::move(r->stdout_bytes);
    }
    std::shared_ptr<FirewallRunner> runner_;
};

bool name_chars(std::string_view s, std::size_t max, std::string_view extra) {
    if (s.empty() || s.size() > max) return false;
    for (char c : s) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || extra.find(c) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

std::vector<std::string> split_all(std::string_view s, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const auto p = s.find(sep, start);
        if (p == std::string_view::npos) {
            out.emplace_back(s.substr(start));
            return out;
        }
        out.emplace_back(s.substr(start, p - start));
        start = p + 1;
    }
}

// --- ufw ---------------------------------------------------------------------------------
class UfwAdapter final : public AdapterBase {
  public:
    using AdapterBase::AdapterBase;
    FirewallEngineKind engine() const override { return FirewallEngineKind::Ufw; }

    tl::expected<std::string, std::string> snapshot() override {
        std::string out;
        for (const auto& path : {kFiles.ufw_user_rules, kFiles.ufw_user6_rules}) {
            auto bytes = read_file(path);
            if (!bytes) continue;
            out += "=== " + path + " ===\n";
            out += *bytes;
            out += '\n';
        }
        return out;
    }

    tl::expected<void, std::string> restore(std::string_view snapshot) override {
        const auto text = ft::utf8_lossy(snapshot);
        std::vector<std::pair<std::string, std::string>> files;
        for (auto line : split_all(text, '\n')) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.size() >= 8 && line.rfind("=== ", 0) == 0 &&
                line.compare(line.size() - 4, 4, " ===") == 0) {
                files.emplace_back(line.substr(4, line.size() - 8), std::string());
                continue;
            }
            if (!files.empty()) files.back().second += line + "\n";
        }
        // The last piece of the split is the text after the final line feed: it was not a
        // line of its own when empty.
        if (!text.empty() && text.back() == '\n' && !files.empty()) {
            auto& buf = files.back().second;
            if (buf.size() >= 1) buf.pop_back();
        }
        for (const auto& [target, bytes] : files)
            if (auto w = write_file(target, bytes); !w)
                return tl::unexpected("restore " + target + ": " + w.error());
        auto r = run("ufw", {"reload"});
        if (!r) return tl::unexpected(r.error());
        return {};
    }

    tl::expected<std::string, std::string> add(const FirewallRule& rule) override {
        if (rule.chain == FirewallChain::NatPre || rule.chain == FirewallChain::NatPost)
            return tl::unexpected(std::string("UFW supports only INPUT/OUTPUT/FORWARD"));
        if (rule.action == FirewallAction::Log || rule.action == FirewallAction::Return)
            return tl::unexpected(std::string("UFW supports only allow/deny/reject"));
        std::vector<std::string> args;
        args.emplace_back(rule.action == FirewallAction::Allow  ? "allow"
                          : rule.action == FirewallAction::Drop ? "deny"
                                                                : "reject");
        args.emplace_back(rule.chain == FirewallChain::Input    ? "in"
                          : rule.chain == FirewallChain::Output ? "out"
                                                                : "routed");
        if (rule.source && *rule.source != "any") {
            args.emplace_back("from");
            args.push_back(*rule.source);
        }
        const bool has_dest = rule.destination && *rule.destination != "any";
        if (rule.port) {
            args.emplace_back("to");
            args.push_back(has_dest ? *rule.destination : std::string("any"));
            args.emplace_back("port");
            args.push_back(*rule.port);
        } else if (has_dest) {
            args.emplace_back("to");
            args.push_back(*rule.destination);
        }
        if (rule.protocol == FirewallProtocol::Tcp || rule.protocol == FirewallProtocol::Udp) {
            args.emplace_back("proto");
            args.emplace_back(rule.protocol == FirewallProtocol::Tcp ? "tcp" : "udp");
        }
        if (rule.comment) {
            args.emplace_back("comment");
            args.push_back(*rule.comment);
        }
        auto before = numbered();
        if (!before) return tl::unexpected(before.error());
        if (auto r = checked("ufw", args); !r) return tl::unexpected(r.error());
        auto after = numbered();
        if (!after) return tl::unexpected(after.error());
        // The new IPv4 entry: the first listed entry that was not there before.
        std::multiset<std::string> old;
        for (const auto& [n, body] : *before) old.insert(body);
        std::uint32_t highest = 0;
        std::optional<std::uint32_t> fresh;
        for (const auto& [n, body] : *after) {
            highest = std::max(highest, n);
            if (auto it = old.find(body); it != old.end()) {
                old.erase(it);
                continue;
            }
            if (!fresh && body.find("(v6)") == std::string::npos) fresh = n;
        }
        return "ufw:" + std::to_string(fresh.value_or(highest));
    }

    tl::expected<void, std::string> remove(std::string_view id) override {
        if (id.size() <= 3 || id.substr(0, 4) != "ufw:")
            return tl::unexpected(std::string("bad id"));
        if (auto r = checked("ufw", {"--force", "delete", std::string(id.substr(4))}); !r)
            return tl::unexpected(r.error());
        return {};
    }

    tl::expected<void, std::string> persist() override { return {}; }

  private:
    // (number, text after "]") of every numbered line of `ufw status numbered`.
    tl::expected<std::vector<std::pair<std::uint32_t, std::string>>, std::string> numbered() {
        auto r = run("ufw", {"status", "numbered"});
        if (!r) return tl::unexpected(r.error());
        std::vector<std::pair<std::uint32_t, std::string>> out;
        const std::string listing1 = ft::utf8_lossy(r->stdout_bytes);
        for (auto raw : ft::lines(listing1)) {
            const auto line = ft::trim(raw);
            if (line.empty() || line.front() != '[') continue;
            const auto close = line.find(']');
            if (close == std::string_view::npos) continue;
            auto n = ft::parse_u32(ft::trim(line.substr(1, close - 1)));
            if (!n) continue;
            out.emplace_back(*n, std::string(ft::trim(line.substr(close + 1))));
        }
        return out;
    }
};

// --- iptables ------------------------------------------------------------------------------
// Snapshots of earlier versions carried an IPv6 half after this line; a restore takes only
// what stands before it.
constexpr std::string_view kOldIp6Marker = "### ip6tables-save ###";

class IptablesAdapter final : public AdapterBase {
  public:
    using AdapterBase::AdapterBase;
    FirewallEngineKind engine() const override { return FirewallEngineKind::Iptables; }

    tl::expected<std::string, std::string> add(const FirewallRule& rule) override {
        const auto [table, chain] = place(rule.chain);
        std::vector<std::string> args{"-t", table, "-A", chain};
        if (rule.protocol) {
            args.emplace_back("-p");
            args.emplace_back(*rule.protocol == FirewallProtocol::Any
                                  ? "all"
                                  : std::string(fr::protocol_text(*rule.protocol)));
        }
        if (rule.source && *rule.source != "any") args.insert(args.end(), {"-s", *rule.source});
        if (rule.destination && *rule.destination != "any")
            args.insert(args.end(), {"-d", *rule.destination});
        if (rule.interface_in) args.insert(args.end(), {"-i", *rule.interface_in});
        if (rule.interface_out) args.insert(args.end(), {"-o", *rule.interface_out});
        if (rule.port)
            args.insert(args.end(), {"-m", rule.protocol == FirewallProtocol::Udp ? "udp" : "tcp",
                                     "--dport", *rule.port});
        if (rule.conn_state) {
            std::string joined;
            for (const auto& s : *rule.conn_state) joined += (joined.empty() ? "" : ",") + s;
            args.insert(args.end(), {"-m", "state", "--state", joined});
        }
        if (rule.comment) args.insert(args.end(), {"-m", "comment", "--comment", *rule.comment});
        args.insert(args.end(), {"-j", target(rule.action)});
        if (auto r = checked("iptables", args); !r) return tl::unexpected(r.error());
        auto list = run("iptables", {"-t", table, "-L", chain, "--line-numbers", "-n"});
        if (!list) return tl::unexpected(list.error());
        std::uint32_t highest = 0;
        const std::string listing2 = ft::utf8_lossy(list->stdout_bytes);
        for (auto line : ft::lines(listing2)) {
            const auto w = ft::words(line);
            if (w.empty()) continue;
            if (auto n = ft::parse_u32(w[0])) highest = std::max(highest, *n);
        }
        return "ipt:" + table + ":" + chain + ":" + std::to_string(highest);
    }

    tl::expected<void, std::string> remove(std::string_view id) override {
        const auto parts = split_all(id, ':');
        if (parts.size() != 4 || parts[0] != "ipt") return tl::unexpected(std::string("bad id"));
        if (auto r = checked("iptables", {"-t", parts[1], "-D", parts[2], parts[3]}); !r)
            return tl::unexpected(r.error());
        return {};
    }

    tl::expected<std::string, std::string> snapshot() override {
        return checked("iptables-save", {});
    }

    tl::expected<void, std::string> restore(std::string_view snapshot) override {
        std::string_view saved = snapshot;
        if (saved.rfind(kOldIp6Marker, 0) == 0) {
            saved = {};
        } else if (auto p = saved.find("\n" + std::string(kOldIp6Marker) + "\n");
                   p != std::string_view::npos) {
            saved = saved.substr(0, p + 1);
        }
        auto input = with_current_tables(saved);
        if (!input) return tl::unexpected(input.error());
        auto r = run("iptables-restore", {}, *input);
        if (!r) return tl::unexpected(r.error());
        if (!r->exited_zero) return tl::unexpected(std::string("iptables-restore failed"));
        return {};
    }

    tl::expected<void, std::string> persist() override {
        if (exists(kFiles.iptables_dir)) {
            auto snap = snapshot();
            if (!snap) return tl::unexpected(snap.error());
            return write_file(kFiles.iptables_dir + "/rules.v4", *snap);
        }
        auto r = run("service", {"iptables", "save"});
        if (r && r->exited_zero) return {};
        return tl::unexpected(std::string("no iptables persistence path found"));
    }

  private:
    // The saved text plus an empty section for every table that exists now but is not in
    // it: the restore replaces only the tables it names, so those are flushed too.
    tl::expected<std::string, std::string> with_current_tables(std::string_view saved) {
        auto now = run("iptables-save", {});
        if (!now) return tl::unexpected(now.error());
        std::set<std::string> in_saved;
        for (auto line : ft::lines(saved))
            if (!line.empty() && line.front() == '*') in_saved.emplace(ft::trim(line.substr(1)));
        std::string out(saved);
        const std::string current = ft::utf8_lossy(now->stdout_bytes);
        for (auto line : ft::lines(current)) {
            if (line.empty() || line.front() != '*') continue;
            const std::string table(ft::trim(line.substr(1)));
            if (!in_saved.count(table)) out += "*" + table + "\nCOMMIT\n";
        }
        return out;
    }
    static std::pair<std::string, std::string> place(FirewallChain c) {
        switch (c) {
            case FirewallChain::Input:
                return {"filter", "INPUT"};
            case FirewallChain::Output:
                return {"filter", "OUTPUT"};
            case FirewallChain::Forward:
                return {"filter", "FORWARD"};
            case FirewallChain::NatPre:
                return {"nat", "PREROUTING"};
            case FirewallChain::NatPost:
                return {"nat", "POSTROUTING"};
        }
        return {"filter", "INPUT"};
    }
    static std::string target(FirewallAction a) {
        switch (a) {
            case FirewallAction::Allow:
                return "ACCEPT";
            case FirewallAction::Drop:
                return "DROP";
            case FirewallAction::Reject:
                return "REJECT";
            case FirewallAction::Log:
                return "LOG";
            case FirewallAction::Return:
                return "RETURN";
        }
        return "ACCEPT";
    }
};

// --- nftables ------------------------------------------------------------------------------
class NftablesAdapter final : public AdapterBase {
  public:
    using AdapterBase::AdapterBase;
    FirewallEngineKind engine() const override { return FirewallEngineKind::Nftables; }

    tl::expected<std::string, std::string> add(const FirewallRule& rule) override {
        if (rule.chain == FirewallChain::NatPre || rule.chain == FirewallChain::NatPost)
            return tl::unexpected(
                std::string("nft adapter: NAT chains require explicit NAT table (deferred)"));
        const bool l4 =
            rule.protocol == FirewallProtocol::Tcp || rule.protocol == FirewallProtocol::Udp;
        if (rule.port && !l4)
            return tl::unexpected(std::string("nft adapter: port requires tcp/udp"));
        const std::string chain = rule.chain == FirewallChain::Input    ? "input"
                                  : rule.chain == FirewallChain::Output ? "output"
                                                                        : "forward";
        std::vector<std::string> tokens;
        if (rule.interface_in) tokens.push_back("iifname \"" + *rule.interface_in + "\"");
        if (rule.interface_out) tokens.push_back("oifname \"" + *rule.interface_out + "\"");
        if (rule.source && *rule.source != "any") tokens.push_back("ip saddr " + *rule.source);
        if (rule.destination && *rule.destination != "any")
            tokens.push_back("ip daddr " + *rule.destination);
        if (l4 && rule.port)
            tokens.push_back(std::string(rule.protocol == FirewallProtocol::Tcp ? "tcp" : "udp") +
                             " dport " + *rule.port);
        if (rule.conn_state) {
            std::string joined;
            for (const auto& s : *rule.conn_state) joined += (joined.empty() ? "" : ",") + s;
            tokens.push_back("ct state " + joined);
        }
        static const std::map<FirewallAction, std::string> kVerdicts{
            {FirewallAction::Allow, "accept"},
            {FirewallAction::Drop, "drop"},
            {FirewallAction::Reject, "reject"},
            {FirewallAction::Log, "log"},
            {FirewallAction::Return, "return"}};
        tokens.push_back(kVerdicts.at(rule.action));
        if (rule.comment) tokens.push_back("comment \"" + *rule.comment + "\"");
        std::string expr;
        for (const auto& t : tokens) expr += (expr.empty() ? "" : " ") + t;
        auto out =
            checked("nft", {"--echo", "--handle", "add rule inet filter " + chain + " " + expr});
        if (!out) return tl::unexpected(out.error());
        // The echoed rule ends with its real handle (a comment may hold "# handle" too).
        std::optional<std::uint64_t> handle;
        const std::string listing3 = ft::utf8_lossy(*out);
        for (auto line : ft::lines(listing3)) {
            const auto p = line.rfind("# handle ");
            if (p == std::string_view::npos) continue;
            const auto w = ft::words(line.substr(p + 9));
            if (!w.empty())
                if (auto h = ft::parse_u64(w[0])) handle = h;
        }
        if (!handle)
            return tl::unexpected(std::string("nft adapter: no handle in the echoed rule"));
        return "nft:inet:filter:" + chain + ":" + std::to_string(*handle);
    }

    tl::expected<void, std::string> remove(std::string_view id) override {
        const auto parts = split_all(id, ':');
        if (parts.size() != 5 || parts[0] != "nft") return tl::unexpected(std::string("bad id"));
        static const std::set<std::string> kFamilies{"ip",   "ip6",    "arp",
                                                     "inet", "bridge", "netdev"};
        if (!kFamilies.count(parts[1])) return tl::unexpected(std::string("bad id: family"));
        if (!name_chars(parts[2], 64, "-._") || !name_chars(parts[3], 64, "-._"))
            return tl::unexpected(std::string("bad id: table/chain"));
        if (!ft::parse_u64(parts[4])) return tl::unexpected(std::string("bad id: handle"));
        if (auto r = checked("nft", {"delete rule " + parts[1] + " " + parts[2] + " " + parts[3] +
                                     " handle " + parts[4]});
            !r)
            return tl::unexpected(r.error());
        return {};
    }

    tl::expected<std::string, std::string> snapshot() override {
        return checked("nft", {"list", "ruleset"});
    }

    tl::expected<void, std::string> restore(std::string_view snapshot) override {
        // One transaction: a failing script keeps the ruleset as it was.
        auto r = run("nft", {"-f", "-"}, "flush ruleset\n" + std::string(snapshot));
        if (!r) return tl::unexpected(r.error());
        if (!r->exited_zero) return tl::unexpected(std::string("nft restore failed"));
        return {};
    }

    tl::expected<void, std::string> persist() override {
        auto snap = snapshot();
        if (!snap) return tl::unexpected(snap.error());
        if (!exists(kFiles.nftables_conf))
            return tl::unexpected(
                std::string("/etc/nftables.conf not present \u2014 persistence skipped"));
        return write_file(kFiles.nftables_conf, *snap);
    }
};

// --- firewalld -----------------------------------------------------------------------------
class FirewalldAdapter final : public AdapterBase {
  public:
    using AdapterBase::AdapterBase;
    FirewallEngineKind engine() const override { return FirewallEngineKind::Firewalld; }

    tl::expected<std::string, std::string> add(const FirewallRule& rule) override {
        auto zone = default_zone();
        if (!zone) return zone;
        std::vector<std::string> tokens{"rule family=\"ipv4\""};
        if (rule.source && *rule.source != "any")
            tokens.push_back("source address=\"" + *rule.source + "\"");
        if (rule.destination && *rule.destination != "any")
            tokens.push_back("destination address=\"" + *rule.destination + "\"");
        if (rule.protocol && rule.port) {
            if (*rule.protocol != FirewallProtocol::Tcp && *rule.protocol != FirewallProtocol::Udp)
                return tl::unexpected(std::string("firewalld: port requires tcp/udp"));
            tokens.push_back("port port=\"" + *rule.port + "\" protocol=\"" +
                             std::string(fr::protocol_text(*rule.protocol)) + "\"");
        }
        if (rule.action == FirewallAction::Log || rule.action == FirewallAction::Return)
            return tl::unexpected(
                std::string("firewalld rich-rule supports only accept/drop/reject"));
        tokens.emplace_back(rule.action == FirewallAction::Allow  ? "accept"
                            : rule.action == FirewallAction::Drop ? "drop"
                                                                  : "reject");
        std::string rich;
        for (const auto& t : tokens) rich += (rich.empty() ? "" : " ") + t;
        if (auto r = checked("firewall-cmd", {"--add-rich-rule", rich, "--zone", *zone}); !r)
            return tl::unexpected(r.error());
        return "fd:" + *zone + ":rich:" + rich_encode(rich);
    }

    tl::expected<void, std::string> remove(std::string_view id) override {
        std::vector<std::string> parts;
        std::string_view rest = id;
        for (int i = 0; i < 3; ++i) {
            const auto p = rest.find(':');
            if (p == std::string_view::npos) break;
            parts.emplace_back(rest.substr(0, p));
            rest.remove_prefix(p + 1);
        }
        if (parts.size() != 3 || parts[0] != "fd" || parts[2] != "rich")
            return tl::unexpected(std::string("bad id"));
        const auto rich = url_decode(rest);
        if (auto r = checked("firewall-cmd", {"--remove-rich-rule", rich, "--zone", parts[1]}); !r)
            return tl::unexpected(r.error());
        return {};
    }

    tl::expected<void, std::string> persist() override {
        if (auto r = checked("firewall-cmd", {"--runtime-to-permanent"}); !r)
            return tl::unexpected(r.error());
        return {};
    }

    tl::expected<std::string, std::string> snapshot() override {
        auto zone = default_zone();
        if (!zone) return zone;
        std::string out = "ZONE=" + *zone + "\n";
        const std::pair<const char*, const char*> kLists[] = {
            {"--list-rich-rules", "---RICH---"},
            {"--list-ports", "---PORTS---"},
            {"--list-services", "---SERVICES---"}};
        for (const auto& [option, marker] : kLists) {
            auto r = run("firewall-cmd", {option, "--zone", *zone});
            if (!r) return tl::unexpected(r.error());
            out += std::string(marker) + "\n" + ft::utf8_lossy(r->stdout_bytes);
        }
        return out;
    }

    tl::expected<void, std::string> restore(std::string_view snapshot) override {
        std::string zone = "public";
        int section = 0;  // 1 rich, 2 ports, 3 services
        std::vector<std::string> rich, ports, services;
        const auto text = ft::utf8_lossy(snapshot);
        for (auto line : ft::lines(text)) {
            if (line.size() >= 5 && line.substr(0, 5) == "ZONE=") {
                zone = std::string(ft::trim(line.substr(5)));
            } else if (line == "---RICH---") {
                section = 1;
            } else if (line == "---PORTS---") {
                section = 2;
            } else if (line == "---SERVICES---") {
                section = 3;
            } else if (section == 1) {
                if (!ft::trim(line).empty()) rich.emplace_back(line);
            } else if (section == 2) {
                for (auto w : ft::words(line)) ports.emplace_back(w);
            } else if (section == 3) {
                for (auto w : ft::words(line)) services.emplace_back(w);
            }
        }
        auto current_rich = run("firewall-cmd", {"--list-rich-rules", "--zone", zone});
        if (!current_rich) return tl::unexpected(current_rich.error());
        const std::string listing4 = ft::utf8_lossy(current_rich->stdout_bytes);
        for (auto line : ft::lines(listing4))
            if (!ft::trim(line).empty())
                (void)run("firewall-cmd",
                          {"--remove-rich-rule", std::string(line), "--zone", zone});
        auto current_ports = run("firewall-cmd", {"--list-ports", "--zone", zone});
        if (!current_ports) return tl::unexpected(current_ports.error());
        const std::string listing5 = ft::utf8_lossy(current_ports->stdout_bytes);
        for (auto w : ft::words(listing5))
            (void)run("firewall-cmd", {"--remove-port", std::string(w), "--zone", zone});
        auto current_services = run("firewall-cmd", {"--list-services", "--zone", zone});
        if (!current_services) return tl::unexpected(current_services.error());
        const std::string listing6 = ft::utf8_lossy(current_services->stdout_bytes);
        for (auto w : ft::words(listing6))
            (void)run("firewall-cmd", {"--remove-service", std::string(w), "--zone", zone});
        for (const auto& r : rich)
            if (auto x = run("firewall-cmd", {"--add-rich-rule", r, "--zone", zone}); !x)
                return tl::unexpected(x.error());
        for (const auto& p : ports)
            if (auto x = run("firewall-cmd", {"--add-port", p, "--zone", zone}); !x)
                return tl::unexpected(x.error());
        for (const auto& s : services)
            if (auto x = run("firewall-cmd", {"--add-service", s, "--zone", zone}); !x)
                return tl::unexpected(x.error());
        return {};
    }

  private:
    tl::expected<std::string, std::string> default_zone() {
        auto r = run("firewall-cmd", {"--get-default-zone"});
        if (!r) return tl::unexpected(r.error());
        return std::string(ft::trim(ft::utf8_lossy(r->stdout_bytes)));
    }
};

}  // namespace

tl::expected<std::string, std::string> FirewallEngineAdapter::replace(std::string_view id,
                                                                      const FirewallRule& rule) {
    if (auto d = remove(id); !d) return tl::unexpected(d.error());
    return add(rule);
}

FirewallCommand cmd(std::string program) {
    FirewallCommand c;
    c.program = std::move(program);
    c.c_locale = true;
    return c;
}

std::unique_ptr<FirewallEngineAdapter> select_adapter(FirewallEngineKind kind,
                                                      std::shared_ptr<FirewallRunner> runner) {
    switch (kind) {
        case FirewallEngineKind::Ufw:
            return std::make_unique<UfwAdapter>(std::move(runner));
        case FirewallEngineKind::Iptables:
            return std::make_unique<IptablesAdapter>(std::move(runner));
        case FirewallEngineKind::Nftables:
            return std::make_unique<NftablesAdapter>(std::move(runner));
        case FirewallEngineKind::Firewalld:
            return std::make_unique<FirewalldAdapter>(std::move(runner));
        case FirewallEngineKind::None:
            return nullptr;
    }
    return nullptr;
}

std::string url_decode(std::string_view text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 &&
            hex(text[i + 2]) >= 0) {
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return ft::utf8_lossy(out);
}

std::string rich_encode(std::string_view text) {
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        if (c == ' ' || c == '"' || c == '%' || c == ':' || c == '\\') {
            out += '%';
            out += kHex[(static_cast<unsigned char>(c) >> 4) & 0xF];
            out += kHex[static_cast<unsigned char>(c) & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace rmm_firewall
