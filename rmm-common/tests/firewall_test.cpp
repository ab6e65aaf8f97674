// The firewall vocabulary: the checks a rule from the control plane passes, the texts of
// chains, actions and protocols, the default policies' JSON and the listing's time stamps.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <rmm_base/time.hpp>
#include <rmm_base/time_source.hpp>
#include <rmm_common/firewall.hpp>

namespace fr = rmm_common::firewall;
using fr::FirewallAction;
using fr::FirewallChain;
using fr::FirewallProtocol;
using fr::FirewallRule;

namespace {

// ---- validation ------------------------------------------------------------------------

struct ValidationCase {
    const char* name;
    std::function<void(FirewallRule&)> edit;
    std::string error;  // empty: passes
};

TEST(FirewallRuleValidation, FieldsInOrderWithTheirPrefixes) {
    const std::vector<ValidationCase> cases = {
        {"all absent", [](FirewallRule&) {}, ""},
        {"any", [](FirewallRule& r) { r.source = "any"; }, ""},
        {"ANY", [](FirewallRule& r) { r.source = "ANY"; },
         "source: only IP/CIDR/range characters allowed"},
        {"minus", [](FirewallRule& r) { r.source = "-10.0.0.1"; },
         "source: must not start with '-'"},
        {"cidr", [](FirewallRule& r) { r.source = "10.0.0.0/8"; }, ""},
        {"v6", [](FirewallRule& r) { r.source = "fe80::1"; }, ""},
        {"range", [](FirewallRule& r) { r.source = "10.0.0.1-10.0.0.9"; }, ""},
        {"trailing blank", [](FirewallRule& r) { r.source = "10.0.0.1 "; },
         "source: only IP/CIDR/range characters allowed"},
        {"empty", [](FirewallRule& r) { r.source = ""; }, "source: empty or too long"},
        {"65 bytes", [](FirewallRule& r) { r.destination = std::string(65, '1'); },
         "destination: empty or too long"},
        {"65535", [](FirewallRule& r) { r.port = "65535"; }, ""},
        {"65536", [](FirewallRule& r) { r.port = "65536"; }, "port: port out of range"},
        {"eleven nines", [](FirewallRule& r) { r.port = "99999999999"; }, "port: non-numeric port"},
        {"semicolon", [](FirewallRule& r) { r.port = "22;23"; },
         "port: only digits and , - : separators allowed"},
        {"lone comma", [](FirewallRule& r) { r.port = ","; }, ""},
        {"empty token", [](FirewallRule& r) { r.port = "22,,80:90"; }, ""},
        {"ifname ok", [](FirewallRule& r) { r.interface_in = "eth0.1@x_y"; }, ""},
        {"ifname minus", [](FirewallRule& r) { r.interface_out = "-eth0"; },
         "interfaceOut: must start with an alphanumeric character"},
        {"ifname 16", [](FirewallRule& r) { r.interface_in = std::string(16, 'e'); },
         "interfaceIn: empty or longer than 15 chars"},
        {"ifname char", [](FirewallRule& r) { r.interface_in = "eth0;"; },
         "interfaceIn: invalid interface-name character"},
        {"ct mixed case",
         [](FirewallRule& r) {
             r.conn_state = {{"NEW", "Established"}};
         },
         ""},
        {"ct unknown",
         [](FirewallRule& r) {
             r.conn_state = {{"new", "Bogus"}};
         },
         "connState: unknown ct state 'Bogus'"},
        {"comment 128", [](FirewallRule& r) { r.comment = std::string(128, 'c'); }, ""},
        {"comment 129", [](FirewallRule& r) { r.comment = std::string(129, 'c'); },
         "comment: longer than 128 chars"},
        {"comment quote", [](FirewallRule& r) { r.comment = "a\"b"; },
         "comment: contains a disallowed character"},
        {"comment dollar", [](FirewallRule& r) { r.comment = "$x"; },
         "comment: contains a disallowed character"},
        {"comment allowed", [](FirewallRule& r) { r.comment = "it's <a|b&c> \xc3\xa9"; }, ""},
        {"first failure wins",
         [](FirewallRule& r) {
             r.source = "-x";
             r.comment = "$";
         },
         "source: must not start with '-'"},
    };
    for (const auto& c : cases) {
        FirewallRule rule;
        c.edit(rule);
        const auto r = fr::validate_firewall_rule(rule);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.name << ": " << r.error();
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), c.error) << c.name;
        }
    }
}

TEST(FirewallRuleVocabulary, TextsPoliciesAndTimes) {
    EXPECT_EQ(fr::chain_from_text("input"), FirewallChain::Input);
    EXPECT_EQ(fr::chain_from_text("Nat_Post"), FirewallChain::NatPost);
    EXPECT_EQ(fr::chain_from_text(""), std::nullopt);
    EXPECT_EQ(fr::action_from_text("ACCEPT"), std::nullopt);
    EXPECT_EQ(fr::action_from_text("drop"), FirewallAction::Drop);
    EXPECT_EQ(fr::protocol_from_text("TCP"), FirewallProtocol::Tcp);
    EXPECT_EQ(fr::protocol_from_text("sctp"), std::nullopt);

    EXPECT_EQ(fr::default_policies_json({}), "{}");
    EXPECT_EQ(fr::default_policies_json({FirewallAction::Drop, std::nullopt, FirewallAction::Drop}),
              R"({"INPUT":"DROP","FORWARD":"DROP"})");
    EXPECT_EQ(fr::default_policies_json(
                  {FirewallAction::Allow, FirewallAction::Reject, FirewallAction::Allow}),
              R"({"INPUT":"ALLOW","OUTPUT":"REJECT","FORWARD":"ALLOW"})");

    const auto now = fr::rfc3339_now();
    EXPECT_TRUE(rmm_base::time::parse_rfc3339(now)) << now;
    EXPECT_EQ(now.substr(now.size() - 6), "+00:00");

    // As many fraction digits as the clock's time needs.
    const struct {
        std::chrono::nanoseconds fraction;
        std::string_view text;
    } stamps[] = {
        {std::chrono::nanoseconds(0), "2026-01-02T03:04:05+00:00"},
        {std::chrono::milliseconds(120), "2026-01-02T03:04:05.120+00:00"},
        {std::chrono::microseconds(123'450), "2026-01-02T03:04:05.123450+00:00"},
        {std::chrono::nanoseconds(5), "2026-01-02T03:04:05.000000005+00:00"},
    };
    for (const auto& s : stamps) {
        const rmm_base::ManualClock clock(rmm_base::TimeSource::TimePoint{
            std::chrono::seconds(1'767'323'045) +
            std::chrono::duration_cast<rmm_base::TimeSource::TimePoint::duration>(s.fraction)});
        EXPECT_EQ(fr::rfc3339_now(clock), s.text);
    }
}

}  // namespace
