// Command signing with a damaged pinned key, end to end: the real binary enrolls against a
// control plane that hands out a key which does not decode, runs under `enforce`, and must
// then verify nothing (every command dropped) instead of running unsigned commands. With no
// key at all enforcement stays off, and the daemon says so at error level. A good key the
// operator left unenforced is pinned without a further record.
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <rmm_testing/agent_world.hpp>
#include <rmm_testing/command_table.hpp>
#include <rmm_testing/net_ns.hpp>

namespace {

using namespace std::chrono_literals;
using rmm_testing::AgentWorld;
using rmm_testing::Sign;

// The level of the first JSON log record with this event ("" when none).
std::string level_of(const std::string& out, const std::string& event) {
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_object() || !j.contains("fields") || !j["fields"].is_object()) continue;
        if (j["fields"].value("event", "") == event) return j.value("level", "?");
    }
    return "";
}

TEST(DaemonSigning, ADamagedKeyRejectsEverythingAndNoKeyIsAnnouncedAsEnforcementOff) {
    RMM_SKIP_WITHOUT_NAMESPACES();
    if (auto why = rmm_testing::enter_private_netns()) GTEST_FAIL() << *why;
    struct Case {
        const char* name;
        bool world_key;                  // the world's own good key is pinned
        std::optional<std::string> key;  // else signingPublicKey of the approval; none: absent
        bool enforce;
        const char* startup_event;
        const char* startup_level;
        bool executes;  // commands are answered (enforcement off) or all dropped
    };
    const Case cases[] = {
        {"damaged key", false, std::string("bm90LWEta2V5"), true, "daemon.cmd_signing.bad_key",
         "ERROR", false},
        {"no key", false, std::nullopt, true, "daemon.cmd_signing.no_key", "ERROR", true},
        // A good key left unenforced by the operator's choice: pinned, and nothing more said.
        {"good key not enforced", true, std::nullopt, false, "daemon.cmd_signing.pinned", "INFO",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rmm_testing::AgentWorldOptions options;
        options.program = VAS_BINARY;
        options.enforce_signing = c.enforce;
        AgentWorld world(options);
        nlohmann::json approved = {{"status", "APPROVED"},
                                   {"agentId", AgentWorld::kAgent},
                                   {"credentialId", "cred-world"},
                                   {"accessToken", "world-access-token"},
                                   {"tenantId", AgentWorld::kTenant},
                                   {"signingKeyId", AgentWorld::kSigningKeyId}};
        if (c.key) approved["signingPublicKey"] = *c.key;
        // Same route as the world's own; the later one answers.
        if (!c.world_key) {
            world.control_plane().respond("GET",
                                          "/api/v2/remote/enrollments/register/world-1/status",
                                          rmm_testing::FakeResponse::json(200, approved.dump()));
        }
        auto& peer = world.peer();
        const std::size_t replies = peer.subscribe(AgentWorld::subject("reply.>"));
        ASSERT_TRUE(world.start());
        auto logs = [&] { return world.agent().stdout_text() + world.agent().stderr_text(); };
        ASSERT_TRUE(world.notify().wait_for("READY=1", 120s)) << logs();
        ASSERT_TRUE(world.agent().wait_for_stdout("daemon.nats.up", 60s)) << logs();
        EXPECT_EQ(level_of(world.agent().stdout_text(), c.startup_event), c.startup_level)
            << logs();
        if (c.world_key) {
            // The one signing record of the start is the pinned key's.
            const std::string out = world.agent().stdout_text();
            std::size_t signing_records = 0;
            for (auto at = out.find("\"daemon.cmd_signing."); at != std::string::npos;
                 at = out.find("\"daemon.cmd_signing.", at + 1))
                ++signing_records;
            EXPECT_EQ(signing_records, 1u) << out;
        }

        const rmm_testing::CommandTable table(peer, replies, world.signing_key());
        // Unsigned and validly signed (by the key the damaged one was meant to be) in turn,
        // until the loop has judged one of each.
        bool judged = false;
        for (int i = 0; i < 100 && !judged; ++i) {
            const std::string n = std::to_string(i);
            peer.publish(rmm_testing::command_subject(),
                         table.signed_bytes(rmm_testing::command_envelope(
                                                "", "u-" + n, rmm_protocol::PollScriptsCommand{}),
                                            Sign::None));
            peer.publish(rmm_testing::command_subject(),
                         table.signed_bytes(rmm_testing::command_envelope(
                                                "", "s-" + n, rmm_protocol::PollScriptsCommand{}),
                                            Sign::Key));
            if (c.executes) {
                judged = peer.next(replies, 300ms).has_value();
            } else {
                std::this_thread::sleep_for(300ms);
                const std::string out = world.agent().stdout_text();
                judged = out.find("\"correlation_id\":\"u-") != std::string::npos &&
                         out.find("\"correlation_id\":\"s-") != std::string::npos;
            }
        }
        ASSERT_TRUE(judged) << logs();
        if (!c.executes) {
            // Both kinds rejected and dropped: nothing was answered, nothing ran.
            const std::string out = world.agent().stdout_text();
            std::size_t rejected = 0;
            for (auto at = out.find("nats.cmd.signature_rejected"); at != std::string::npos;
                 at = out.find("nats.cmd.signature_rejected", at + 1))
                ++rejected;
            EXPECT_GE(rejected, 2u) << out;
            EXPECT_FALSE(peer.next(replies, 1s).has_value());
        }
    }
}

}  // namespace
