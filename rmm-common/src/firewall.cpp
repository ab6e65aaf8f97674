#include "rmm_common/firewall.hpp"

#include <array>
#include <charconv>

#include <rmm_base/time.hpp>

namespace rmm_common::firewall {

namespace {

char lower(char c) noexcept {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool iequals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

template <class E, std::size_t N>
std::optional<E> from_texts(std::string_view text, const std::array<std::string_view, N>& texts) {
    for (std::size_t i = 0; i < N; ++i)
        if (iequals(text, texts[i])) return static_cast<E>(i);
    return std::nullopt;
}

constexpr std::array<std::string_view, 5> kChains{"INPUT", "OUTPUT", "FORWARD", "NAT_PRE",
                                                  "NAT_POST"};
constexpr std::array<std::string_view, 5> kActions{"ALLOW", "DROP", "REJECT", "LOG", "RETURN"};
constexpr std::array<std::string_view, 4> kProtocols{"any", "tcp", "udp", "icmp"};
constexpr std::array<std::string_view, 5> kEngines{"ufw", "iptables", "nftables", "firewalld",
                                                   "none"};

bool is_digit(char c) noexcept {
    return c >= '0' && c <= '9';
}
bool is_alnum(char c) noexcept {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

tl::expected<void, std::string> validate_port(std::string_view text) {
    if (text.empty() || text.size() > 64) return tl::unexpected(std::string("empty or too long"));
    for (char c : text)
        if (!is_digit(c) && c != ',' && c != '-' && c != ':')
            return tl::unexpected(std::string("only digits and , - : separators allowed"));
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find_first_of(",-:", start);
        if (end == std::string_view::npos) end = text.size();
        const auto token = text.substr(start, end - start);
        if (!token.empty()) {
            std::uint32_t value = 0;
            auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
            if (ec != std::errc{} || p != token.data() + token.size())
                return tl::unexpected(std::string("non-numeric port"));
            if (value > 65535) return tl::unexpected(std::string("port out of range"));
        }
        start = end + 1;
    }
    return {};
}

tl::expected<void, std::string> validate_comment(std::string_view text) {
    if (text.size() > 128) return tl::unexpected(std::string("longer than 128 chars"));
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F || ch == '"' || ch == '$' || ch == ';' || ch == '\\' ||
            ch == '`' || ch == '{' || ch == '}')
            return tl::unexpected(std::string("contains a disallowed character"));
    }
    return {};
}

tl::expected<void, std::string> prefixed(std::string_view prefix,
                                         tl::expected<void, std::string> r) {
    if (r) return r;
    return tl::unexpected(std::string(prefix) + ": " + r.error());
}

}  // namespace

std::string_view engine_text(FirewallEngineKind kind) noexcept {
    return kEngines[static_cast<std::size_t>(kind)];
}
std::string_view chain_text(FirewallChain chain) noexcept {
    return kChains[static_cast<std::size_t>(chain)];
}
std::string_view action_text(FirewallAction action) noexcept {
    return kActions[static_cast<std::size_t>(action)];
}
std::string_view protocol_text(FirewallProtocol protocol) noexcept {
    return kProtocols[static_cast<std::size_t>(protocol)];
}
std::optional<FirewallChain> chain_from_text(std::string_view text) noexcept {
    return from_texts<FirewallChain>(text, kChains);
}
std::optional<FirewallAction> action_from_text(std::string_view text) noexcept {
    return from_texts<FirewallAction>(text, kActions);
}
std::optional<FirewallProtocol> protocol_from_text(std::string_view text) noexcept {
    return from_texts<FirewallProtocol>(text, kProtocols);
}

std::string default_policies_json(const DefaultPolicies& p) {
    std::string out = "{";
    auto put = [&out](std::string_view key, const std::optional<FirewallAction>& a) {
        if (!a) return;
        if (out.size() > 1) out += ',';
        out += '"';
        out += key;
        out += "\":\"";
        out += action_text(*a);
        out += '"';
    };
    put("INPUT", p.input);
    put("OUTPUT", p.output);
    put("FORWARD", p.forward);
    out += '}';
    return out;
}

std::string rfc3339_now(const rmm_base::TimeSource& time) {
    const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(time.now());
    return rmm_base::time::format_rfc3339_shortest(now, rmm_base::time::UtcSuffix::PlusZero);
}

tl::expected<void, std::string> validate_addr(std::string_view text) {
    if (text == "any") return {};
    if (text.empty() || text.size() > 64) return tl::unexpected(std::string("empty or too long"));
    if (text.front() == '-') return tl::unexpected(std::string("must not start with '-'"));
    for (char c : text) {
        const bool ok = is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
                        c == '-' || c == '.' || c == '/' || c == ':';
        if (!ok) return tl::unexpected(std::string("only IP/CIDR/range characters allowed"));
    }
    return {};
}

tl::expected<void, std::string> validate_ifname(std::string_view text) {
    if (text.empty() || text.size() > 15)
        return tl::unexpected(std::string("empty or longer than 15 chars"));
    if (!is_alnum(text.front()))
        return tl::unexpected(std::string("must start with an alphanumeric character"));
    for (char c : text)
        if (!is_alnum(c) && c != '-' && c != '.' && c != '@' && c != '_')
            return tl::unexpected(std::string("invalid interface-name character"));
    return {};
}

tl::expected<void, std::string> validate_firewall_rule(const FirewallRule& rule) {
    if (rule.source)
        if (auto r = prefixed("source", validate_addr(*rule.source)); !r) return r;
    if (rule.destination)
        if (auto r = prefixed("destination", validate_addr(*rule.destination)); !r) return r;
    if (rule.port)
        if (auto r = prefixed("port", validate_port(*rule.port)); !r) return r;
    if (rule.interface_in)
        if (auto r = prefixed("interfaceIn", validate_ifname(*rule.interface_in)); !r) return r;
    if (rule.interface_out)
        if (auto r = prefixed("interfaceOut", validate_ifname(*rule.interface_out)); !r) return r;
    if (rule.conn_state) {
        static constexpr std::array<std::string_view, 5> kStates{"new", "established", "related",
                                                                 "invalid", "untracked"};
        for (const auto& s : *rule.conn_state) {
            bool known = false;
            for (auto k : kStates) known = known || iequals(s, k);
            if (!known) return tl::unexpected("connState: unknown ct state '" + s + "'");
        }
    }
    if (rule.comment)
        if (auto r = prefixed("comment", validate_comment(*rule.comment)); !r) return r;
    return {};
}

}  // namespace rmm_common::firewall
