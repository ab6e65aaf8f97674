// The detailed listing parsers of the four front ends: lenient line scanners.
#include <map>

#include "../text_util.hpp"
#include "rmm_platform_linux/security/firewall.hpp"

namespace rmm_platform_linux::security::firewall {

namespace text = rmm_platform_linux::detail;
using rmm_common::firewall::FirewallAction;
using rmm_common::firewall::FirewallChain;
using rmm_common::firewall::FirewallProtocol;
using rmm_common::firewall::FirewallRule;

namespace {

std::string strip_quotes(std::string_view s) {
    while (!s.empty() && s.front() == '"') s.remove_prefix(1);
    while (!s.empty() && s.back() == '"') s.remove_suffix(1);
    return std::string(s);
}

FirewallSnapshot finish(FirewallSnapshot snap, FirewallEngineKind engine, std::string_view raw) {
    snap.engine = engine;
    snap.rule_count = static_cast<std::uint32_t>(snap.rules.size());
    snap.raw_output = std::string(raw);
    snap.collected_at = rmm_common::firewall::rfc3339_now();
    return snap;
}

std::vector<std::string> split_keep(std::string_view s, char sep) {
    std::vector<std::string> out;
    for (auto piece : text::split_char(s, sep)) out.emplace_back(piece);
    return out;
}

}  // namespace

tl::expected<FirewallSnapshot, std::string> parse_iptables_detailed(std::string_view input) {
    FirewallSnapshot snap;
    std::string table = "filter";
    std::map<std::pair<std::string, std::string>, std::uint32_t> counters;
    for (auto raw_line : text::split_lines(input)) {
        const auto line = text::trim(raw_line);
        if (line.empty()) continue;
        if (line.front() == ':') {
            const auto w = text::split_ws(line.substr(1));
            if (w.size() < 2) continue;
            std::optional<FirewallAction> policy;
            if (w[1] == "DROP") {
                policy = FirewallAction::Drop;
            } else if (w[1] == "ACCEPT") {
                policy = FirewallAction::Allow;
            } else if (w[1] == "REJECT") {
                policy = FirewallAction::Reject;
            }
            if (w[0] == "INPUT") {
                snap.default_policies.input = policy;
            } else if (w[0] == "OUTPUT") {
                snap.default_policies.output = policy;
            } else if (w[0] == "FORWARD") {
                snap.default_policies.forward = policy;
            }
            continue;
        }
        if (line.front() == '*') {
            table = std::string(line.substr(1));
            continue;
        }
        if (!text::starts_with(line, "-A ")) continue;
        const auto w = text::split_ws(line);
        if (w.size() < 2) continue;
        FirewallRule rule;
        rule.raw = std::string(line);
        const std::string chain_name(w[1]);
        if (chain_name == "INPUT") {
            rule.chain = FirewallChain::Input;
        } else if (chain_name == "OUTPUT") {
            rule.chain = FirewallChain::Output;
        } else if (table == "nat" && chain_name == "PREROUTING") {
            rule.chain = FirewallChain::NatPre;
        } else if (table == "nat" && chain_name == "POSTROUTING") {
            rule.chain = FirewallChain::NatPost;
        } else {  // FORWARD and every other chain
            rule.chain = FirewallChain::Forward;
        }
        const auto n = ++counters[{table, chain_name}];
        rule.id = "ipt:" + table + ":" + chain_name + ":" + std::to_string(n);
        bool negate = false;
        for (std::size_t i = 2; i < w.size(); ++i) {
            const auto word = w[i];
            const bool has_next = i + 1 < w.size();
            const std::optional<std::string> next =
                has_next ? std::optional<std::string>(std::string(w[i + 1])) : std::nullopt;
            // A negated match keeps its "!" on the value.
            auto value = [&]() -> std::optional<std::string> {
                if (!next) return std::nullopt;
                return negate ? "!" + *next : *next;
            };
            bool consumed = true;
            if (word == "!") {
                negate = true;
                continue;
            }
            if (word == "-j") {
                rule.action = FirewallAction::Allow;
                if (next == "LOG") rule.action = FirewallAction::Log;
                if (next == "DROP") rule.action = FirewallAction::Drop;
                if (next == "REJECT") rule.action = FirewallAction::Reject;
                if (next == "RETURN") rule.action = FirewallAction::Return;
            } else if (word == "-p") {
                rule.protocol = FirewallProtocol::Any;
                if (next == "tcp") rule.protocol = FirewallProtocol::Tcp;
                if (next == "udp") rule.protocol = FirewallProtocol::Udp;
                if (next == "icmp") rule.protocol = FirewallProtocol::Icmp;
            } else if (word == "-s") {
                rule.source = value();
            } else if (word == "-d") {
                rule.destination = value();
            } else if (word == "-i") {
                rule.interface_in = value();
            } else if (word == "-o") {
                rule.interface_out = value();
            } else if (word == "--dport" || word == "--sport") {
                rule.port = value();
            } else if (word == "--state") {
                if (next) {
                    rule.conn_state = split_keep(*next, ',');
                } else {
                    rule.conn_state.reset();
                }
            } else if (word == "--comment") {
                if (!next) return tl::unexpected(std::string("missing comment"));
                const std::string_view v = w[i + 1];
                if (v.front() != '"') {
                    rule.comment = std::string(v);
                    ++i;
                } else if (v.size() > 1 && v.back() == '"') {
                    rule.comment = strip_quotes(v);
                    ++i;
                } else {
                    std::string_view first = v;
                    while (!first.empty() && first.front() == '"') first.remove_prefix(1);
                    std::string c(first);
                    ++i;
                    while (i + 1 < w.size()) {
                        ++i;
                        std::string_view part = w[i];
                        if (!part.empty() && part.back() == '"') {
                            while (!part.empty() && part.back() == '"') part.remove_suffix(1);
                            c += ' ';
                            c += part;
                            break;
                        }
                        c += ' ';
                        c += part;
                    }
                    rule.comment = std::move(c);
                }
                negate = false;
                continue;
            } else {
                consumed = false;
            }
            negate = false;
            if (consumed && has_next) ++i;
        }
        snap.rules.push_back(std::move(rule));
    }
    return finish(std::move(snap), FirewallEngineKind::Iptables, input);
}

FirewallSnapshot parse_nft_detailed(std::string_view input) {
    FirewallSnapshot snap;
    std::optional<std::string> family;
    std::optional<std::string> table;
    std::optional<std::string> chain;
    int other_depth = 0;  // inside a set, map or other block of a table
    for (auto raw_line : text::split_lines(input)) {
        const auto line = text::trim(raw_line);
        // The line without a trailing "# handle N" (nft -a marks blocks that way too).
        std::string_view core = line;
        if (const auto h = line.rfind("# handle "); h != std::string_view::npos)
            core = text::trim(line.substr(0, h));
        const bool opens_block = !core.empty() && core.back() == '{';
        if (other_depth > 0) {
            if (line == "}") {
                --other_depth;
            } else if (opens_block) {
                ++other_depth;
            }
            continue;
        }
        if (text::starts_with(line, "table ")) {
            const auto w = text::split_ws(line.substr(6));
            family = w.empty() ? std::string() : std::string(w[0]);
            std::string_view name = w.size() > 1 ? w[1] : std::string_view{};
            while (!name.empty() && name.back() == '{') name.remove_suffix(1);
            table = std::string(text::trim(name));
            continue;
        }
        if (text::starts_with(line, "chain ")) {
            const auto w = text::split_ws(line.substr(6));
            chain = w.empty() ? std::string() : std::string(w[0]);
            continue;
        }
        if (text::starts_with(line, "type filter hook")) {
            std::optional<FirewallAction> policy;
            if (text::contains(line, "policy drop")) {
                policy = FirewallAction::Drop;
            } else if (text::contains(line, "policy accept")) {
                policy = FirewallAction::Allow;
            }
            if (chain == "input") snap.default_policies.input = policy;
            if (chain == "output") snap.default_policies.output = policy;
            if (chain == "forward") snap.default_policies.forward = policy;
            continue;
        }
        if (line == "}") {
            if (chain) {
                chain.reset();
            } else {
                family.reset();
                table.reset();
            }
            continue;
        }
        if (table && !chain && opens_block) {
            ++other_depth;  // a set, map, flowtable … of the table
            continue;
        }
        const auto p = line.rfind("# handle ");
        if (p == std::string_view::npos || !table || !chain) continue;
        FirewallRule rule;
        rule.raw = std::string(line);
        const auto after = text::split_ws(line.substr(p + 9));
        const std::string handle = after.empty() ? std::string() : std::string(after[0]);
        const auto before = line.substr(0, p);
        std::string_view body;
        if (const auto c = before.find("comment "); c != std::string_view::npos) {
            body = text::trim_end(before.substr(0, c));
            rule.comment = strip_quotes(text::trim(before.substr(c + 8)));
        } else {
            body = text::trim(before);
        }
        if (text::ends_with(body, "drop")) {
            rule.action = FirewallAction::Drop;
        } else if (text::ends_with(body, "reject")) {
            rule.action = FirewallAction::Reject;
        } else if (text::ends_with(body, "log")) {
            rule.action = FirewallAction::Log;
        } else {
            rule.action = FirewallAction::Allow;
        }
        if (chain == "output") {
            rule.chain = FirewallChain::Output;
        } else if (chain == "forward") {
            rule.chain = FirewallChain::Forward;
        } else if (chain == "prerouting") {
            rule.chain = FirewallChain::NatPre;
        } else if (chain == "postrouting") {
            rule.chain = FirewallChain::NatPost;
        } else {
            rule.chain = FirewallChain::Input;
        }
        rule.id = "nft:" + *family + ":" + *table + ":" + *chain + ":" + handle;
        const auto w = text::split_ws(body);
        auto at = [&](std::size_t k) -> std::optional<std::string> {
            if (k < w.size()) return std::string(w[k]);
            return std::nullopt;
        };
        std::size_t i = 0;
        while (i < w.size()) {
            const auto a = w[i];
            const auto b = i + 1 < w.size() ? w[i + 1] : std::string_view{};
            // "ip saddr != X" keeps the negation as "!X".
            auto addr_value =
                [&](std::size_t k) -> std::pair<std::optional<std::string>, std::size_t> {
                if (k < w.size() && w[k] == "!=") {
                    auto v = at(k + 1);
                    if (v) v = "!" + *v;
                    return {v, 2};
                }
                return {at(k), 1};
            };
            if (a == "ip" && (b == "saddr" || b == "daddr")) {
                auto [v, n] = addr_value(i + 2);
                if (b == "saddr") {
                    rule.source = v;
                } else {
                    rule.destination = v;
                }
                i += 2 + n;
            } else if (a == "ct" && b == "state") {
                auto v = at(i + 2);
                if (v) {
                    rule.conn_state = split_keep(*v, ',');
                } else {
                    rule.conn_state.reset();
                }
                i += 3;
            } else if ((a == "tcp" || a == "udp") && b == "dport") {
                auto [v, n] = addr_value(i + 2);
                rule.port = v;
                rule.protocol = a == "tcp" ? FirewallProtocol::Tcp : FirewallProtocol::Udp;
                i += 2 + n;
            } else if (a == "iifname" || a == "oifname") {
                auto [v, n] = addr_value(i + 1);
                if (v) {
                    const bool bang = !v->empty() && v->front() == '!';
                    std::string s = strip_quotes(bang ? std::string_view(*v).substr(1) : *v);
                    v = bang ? "!" + s : s;
                }
                if (a == "iifname") {
                    rule.interface_in = v;
                } else {
                    rule.interface_out = v;
                }
                i += 1 + n;
            } else {
                ++i;
            }
        }
        snap.rules.push_back(std::move(rule));
    }
    return finish(std::move(snap), FirewallEngineKind::Nftables, input);
}

std::pair<std::string, std::optional<std::string>> strip_iface(std::string_view s) {
    const auto p = s.find(" on ");
    if (p == std::string_view::npos) return {std::string(text::trim(s)), std::nullopt};
    return {std::string(text::trim(s.substr(0, p))), std::string(text::trim(s.substr(p + 4)))};
}

std::optional<std::string> parse_firewalld_rich(std::string_view rule, std::string_view key) {
    const std::string pattern = " " + std::string(key) + "=\"";
    const auto p = rule.find(pattern);
    if (p == std::string_view::npos) return std::nullopt;
    const auto start = p + pattern.size();
    const auto end = rule.find('"', start);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(rule.substr(start, end - start));
}

tl::expected<FirewallSnapshot, std::string> parse_ufw_detailed(std::string_view input) {
    FirewallSnapshot snap;
    for (auto raw_line : text::split_lines(input)) {
        const auto line = text::trim(raw_line);
        if (line.empty()) continue;
        if (text::starts_with(line, "Default:")) {
            for (auto piece_raw : text::split_char(line.substr(8), ',')) {
                const auto piece = text::trim(piece_raw);
                std::optional<FirewallAction> policy;
                if (text::starts_with(piece, "deny")) {
                    policy = FirewallAction::Drop;
                } else if (text::starts_with(piece, "allow")) {
                    policy = FirewallAction::Allow;
                } else if (text::starts_with(piece, "reject")) {
                    policy = FirewallAction::Reject;
                }
                if (text::contains(piece, "incoming")) {
                    snap.default_policies.input = policy;
                } else if (text::contains(piece, "outgoing")) {
                    snap.default_policies.output = policy;
                } else if (text::contains(piece, "routed")) {
                    snap.default_policies.forward = policy;
                }
            }
            continue;
        }
        if (line.front() != '[') continue;
        const auto close = line.find(']');
        if (close == std::string_view::npos)
            return tl::unexpected(std::string("malformed numbered rule"));
        const auto number = text::parse_u32(text::trim(line.substr(1, close - 1)));
        if (!number) return tl::unexpected(std::string("bad rule index"));
        const auto rest = line.substr(close + 1);
        FirewallRule rule;
        std::string_view body;
        if (const auto h = rest.find('#'); h != std::string_view::npos) {
            body = text::trim_end(rest.substr(0, h));
            rule.comment = std::string(text::trim(rest.substr(h + 1)));
        } else {
            body = text::trim_end(rest);
        }
        std::vector<std::string> cols;
        std::size_t start = 0;
        while (start <= body.size()) {
            auto p = body.find("  ", start);
            if (p == std::string_view::npos) p = body.size();
            const auto piece = text::trim(body.substr(start, p - start));
            if (!piece.empty()) cols.emplace_back(piece);
            start = p + 2;
        }
        if (cols.size() < 3) continue;
        const std::string& to = cols[0];
        const std::string& act = cols[1];
        std::string from;
        for (std::size_t k = 2; k < cols.size(); ++k) {
            if (k > 2) from += ' ';
            from += cols[k];
        }
        const bool out = text::contains(act, "OUT");
        if (out) {
            rule.chain = FirewallChain::Output;
        } else if (text::contains(act, "FWD")) {
            rule.chain = FirewallChain::Forward;
        } else {
            rule.chain = FirewallChain::Input;
        }
        if (text::starts_with(act, "ALLOW")) {
            rule.action = FirewallAction::Allow;
        } else if (text::starts_with(act, "DENY")) {
            rule.action = FirewallAction::Drop;
        } else if (text::starts_with(act, "REJECT")) {
            rule.action = FirewallAction::Reject;
        } else {
            rule.action = FirewallAction::Log;
        }
        const std::string& spec = out ? from : to;
        if (spec != "Anywhere") {
            if (const auto slash = spec.find('/'); slash != std::string::npos) {
                rule.port = spec.substr(0, slash);
                const auto proto = spec.substr(slash + 1);
                rule.protocol = proto == "tcp"   ? FirewallProtocol::Tcp
                                : proto == "udp" ? FirewallProtocol::Udp
                                                 : FirewallProtocol::Any;
            } else {
                rule.port = spec;
            }
        }
        auto [addr, iface] = strip_iface(from);
        if (out) {
            rule.destination = text::starts_with(to, "Anywhere") ? std::string("any") : to;
            rule.interface_out = iface;
        } else {
            rule.source = text::starts_with(from, "Anywhere") ? std::string("any") : addr;
            if (rule.chain == FirewallChain::Input) rule.interface_in = iface;
        }
        rule.id = "ufw:" + std::to_string(*number);
        rule.raw = std::string(line);
        snap.rules.push_back(std::move(rule));
    }
    return finish(std::move(snap), FirewallEngineKind::Ufw, input);
}

FirewallSnapshot parse_firewalld_detailed(std::string_view list_all, std::string_view rich_rules,
                                          std::string_view zone) {
    struct Svc {
        std::string_view name;
        std::vector<std::pair<std::string_view, FirewallProtocol>> rules;
    };
    static const std::vector<Svc> kServices = {
        {"ssh", {{"22", FirewallProtocol::Tcp}}},
        {"dns", {{"53", FirewallProtocol::Udp}, {"53", FirewallProtocol::Tcp}}},
        {"ntp", {{"123", FirewallProtocol::Udp}}},
        {"http", {{"80", FirewallProtocol::Tcp}}},
        {"https", {{"443", FirewallProtocol::Tcp}}},
        {"smtp", {{"25", FirewallProtocol::Tcp}}},
        {"imap", {{"143", FirewallProtocol::Tcp}}},
        {"pop3", {{"110", FirewallProtocol::Tcp}}},
    };
    FirewallSnapshot snap;
    std::uint32_t n = 1;
    const std::string z(zone);
    for (auto raw_line : text::split_lines(list_all)) {
        const auto line = text::trim(raw_line);
        if (text::starts_with(line, "services:")) {
            for (auto word : text::split_ws(line.substr(9))) {
                for (const auto& svc : kServices) {
                    if (svc.name != word) continue;
                    for (const auto& [port, proto] : svc.rules) {
                        FirewallRule r;
                        r.id = "fd:" + z + ":svc:" + std::to_string(n++);
                        r.raw = "service " + std::string(word);
                        r.port = std::string(port);
                        r.protocol = proto;
                        r.comment = "service:" + std::string(word);
                        snap.rules.push_back(std::move(r));
                    }
                }
            }
        } else if (text::starts_with(line, "ports:")) {
            for (auto word : text::split_ws(line.substr(6))) {
                const auto slash = word.find('/');
                if (slash == std::string_view::npos) continue;
                FirewallRule r;
                r.id = "fd:" + z + ":port:" + std::to_string(n++);
                r.raw = std::string(word);
                r.port = std::string(word.substr(0, slash));
                const auto proto = word.substr(slash + 1);
                r.protocol = proto == "tcp"   ? FirewallProtocol::Tcp
                             : proto == "udp" ? FirewallProtocol::Udp
                                              : FirewallProtocol::Any;
                snap.rules.push_back(std::move(r));
            }
        }
    }
    for (auto raw_line : text::split_lines(rich_rules)) {
        const auto line = text::trim(raw_line);
        if (line.empty()) continue;
        FirewallRule r;
        r.id = "fd:" + z + ":rich:" + std::to_string(n++);
        r.raw = std::string(line);
        if (text::ends_with(line, "drop")) {
            r.action = FirewallAction::Drop;
        } else if (text::ends_with(line, "reject")) {
            r.action = FirewallAction::Reject;
        }
        const auto proto = parse_firewalld_rich(line, "protocol");
        if (proto == "tcp") r.protocol = FirewallProtocol::Tcp;
        if (proto == "udp") r.protocol = FirewallProtocol::Udp;
        if (proto == "icmp") r.protocol = FirewallProtocol::Icmp;
        r.source = parse_firewalld_rich(line, "address");
        r.port = parse_firewalld_rich(line, "port");
        if (auto svc = parse_firewalld_rich(line, "service")) r.comment = "service:" + *svc;
        snap.rules.push_back(std::move(r));
    }
    snap.default_policies.input = FirewallAction::Drop;
    snap.default_policies.output = FirewallAction::Allow;
    snap.default_policies.forward = FirewallAction::Drop;
    const std::string raw = std::string(list_all) + "\n---\n" + std::string(rich_rules);
    return finish(std::move(snap), FirewallEngineKind::Firewalld, raw);
}

}  // namespace rmm_platform_linux::security::firewall
