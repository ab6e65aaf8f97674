// The diagnostic bundle keeps readable only the settings the agent reads from its own files;
// its tables of them against the daemon's readers of config.yaml and identity.json. A key a
// reader gains fails here until the table has it (or it is judged secret and left out).
#include "veltrane_agent_server/config.hpp"
#include "veltrane_agent_server/daemon/inputs.hpp"

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <rmm_diagnostic/settings_keys.hpp>
#include <rmm_testing/settings_shape.hpp>

namespace {

namespace redaction = rmm_diagnostic::redaction;

using rmm_testing::document_at;
using rmm_testing::leaf_count;

}  // namespace

// Each path of the table is read (a sequence there is refused, naming the path), and the
// configuration has as many fields as the table has paths.
TEST(DiagnosticSettingsKeys, ConfigTableIsWhatTheConfigReaderReads) {
    using veltrane_agent_server::config::AgentConfig;
    for (std::string_view path : redaction::kConfigReadableKeys) {
        auto parsed = AgentConfig::from_yaml(document_at(path, "[x]"));
        ASSERT_FALSE(parsed) << path;
        EXPECT_TRUE(
            parsed.error().text().starts_with(std::string(path) + ": invalid type: sequence"))
            << path << ": " << parsed.error().text();
    }
    EXPECT_EQ(leaf_count<AgentConfig>(), std::size(redaction::kConfigReadableKeys))
        << "the configuration's fields changed: update the config table of the diagnostic's "
           "settings_keys.hpp";
}

// Each member of the table changes the identity read when its value changes, and the identity
// has one field more than the table has members: whether the signing key was unusable, which
// the reader derives from "signing_public_key".
TEST(DiagnosticSettingsKeys, IdentityTableIsWhatTheIdentityReaderReads) {
    using veltrane_agent_server::cli::daemon::DaemonIdentity;
    using veltrane_agent_server::cli::daemon::parse_identity;
    const nlohmann::json full = {
        {"agent_id", "a-1"},
        {"tenant_id", "t-1"},
        {"signing_public_key", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="},
        {"signing_key_id", "k-1"}};
    const auto same = [](const std::optional<DaemonIdentity>& a,
                         const std::optional<DaemonIdentity>& b) {
        if (!a || !b) return a.has_value() == b.has_value();
        return a->agent_id == b->agent_id && a->tenant_id == b->tenant_id &&
               a->signing_public_key == b->signing_public_key &&
               a->signing_public_key_unusable == b->signing_public_key_unusable &&
               a->signing_key_id == b->signing_key_id;
    };
    const auto read = parse_identity(full.dump());
    ASSERT_TRUE(read);
    ASSERT_TRUE(read->tenant_id && read->signing_public_key && read->signing_key_id);
    ASSERT_EQ(full.size(), std::size(redaction::kIdentityReadableKeys));
    for (std::string_view key : redaction::kIdentityReadableKeys) {
        nlohmann::json changed = full;
        ASSERT_TRUE(changed.contains(key)) << key;
        changed[std::string(key)] = 7;
        EXPECT_FALSE(same(read, parse_identity(changed.dump()))) << key;
    }
    EXPECT_EQ(leaf_count<DaemonIdentity>(), std::size(redaction::kIdentityReadableKeys) + 1)
        << "the identity's fields changed: update the identity table of the diagnostic's "
           "settings_keys.hpp";
    // A member beside them is not read.
    nlohmann::json more = full;
    more["server"] = "https://enroll.example.com";
    EXPECT_TRUE(same(read, parse_identity(more.dump())));
}
