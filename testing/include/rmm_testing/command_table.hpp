// The admission and reply table driven through a real nats-server by the harness peer: used
// against the command loop alone and against the running daemon. The agent must pin the
// key's public key and enforce signatures, and answer tenant "t1", agent "a1". Also the
// envelope helpers of the command-plane tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "rmm_protocol/codec.hpp"
#include "rmm_protocol/command_envelope.hpp"
#include "rmm_protocol/command_reply.hpp"
#include "rmm_protocol/timestamp.hpp"
#include "rmm_testing/harness_peer.hpp"

namespace rmm_testing {

namespace rp = rmm_protocol;

inline constexpr const char* kCommandTenant = "t1";
inline constexpr const char* kCommandAgent = "a1";

inline rp::CommandEnvelope command_envelope(std::string id, std::string correlation_id,
                                            rp::command_envelope::Command cmd) {
    rp::CommandEnvelope env;
    env.id = std::move(id);
    env.correlation_id = std::move(correlation_id);
    env.schema_version = 1;
    env.tenant_id = kCommandTenant;
    env.agent_id = kCommandAgent;
    env.issued_by = "operator@test";
    env.command = std::move(cmd);
    return env;
}

inline std::string encode_envelope(const rp::CommandEnvelope& env) {
    auto bytes = rp::codec::encode(env);
    return {bytes.begin(), bytes.end()};
}

inline rp::CommandReply decode_reply(const std::string& data) {
    auto r = rp::codec::decode<rp::CommandReply>(
        rp::ByteSpan(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
    if (!r) throw std::runtime_error("reply does not decode: " + r.error().to_string());
    return *r;
}

inline std::string command_subject(const std::string& suffix = "x") {
    return std::string("tenant.") + kCommandTenant + ".agent." + kCommandAgent + ".cmd." + suffix;
}

// Waits until the agent answers: publishes marker k = 1, 2, ... until one is answered on
// the `replies` subscription, then reads up to the answer of the last one published (the
// loop answers in order), so no warm-up reply is left behind.
inline void wait_answering(HarnessPeer& peer, std::size_t replies,
                           const std::function<std::string(const std::string& cid)>& marker,
                           int attempts = 100) {
    int last = 0;
    for (;;) {
        ++last;
        peer.publish(command_subject(), marker("warm-" + std::to_string(last)));
        auto got = peer.next(replies, std::chrono::milliseconds(300));
        if (!got) {
            if (last > attempts) throw std::runtime_error("the command loop never answered");
            continue;
        }
        const std::string want = "warm-" + std::to_string(last);
        while (decode_reply(got->data).correlation_id != want) {
            got = peer.next(replies, std::chrono::seconds(10));
            if (!got) throw std::runtime_error("warm-up reply missing");
        }
        return;
    }
}

enum class Sign { Key, None, WrongKey };

struct Expect {
    rp::ReplyStatus status;
    std::string error_code;
    bool retryable = false;
    std::string message;  // exact, when not empty
};

struct Row {
    std::string name;
    rp::CommandEnvelope env;
    Sign sign = Sign::Key;
    bool own_reply_subject = false;
    std::optional<Expect> expect;  // nothing: no reply at all
};

inline rp::CommandEnvelope with(rp::CommandEnvelope env,
                                const std::function<void(rp::CommandEnvelope&)>& edit) {
    edit(env);
    return env;
}

inline std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class CommandTable {
  public:
    // `replies`: the peer's subscription on "tenant.t1.agent.a1.reply.>".
    CommandTable(HarnessPeer& peer, std::size_t replies, const CommandSigningKey& key)
        : peer_(peer), replies_(replies), key_(key), wrong_(CommandSigningKey::generate()) {}

    std::string signed_bytes(const rp::CommandEnvelope& env, Sign how) const {
        std::string raw = encode_envelope(env);
        switch (how) {
            case Sign::Key:
                return sign_envelope(raw, key_);
            case Sign::WrongKey:
                return sign_envelope(raw, wrong_);
            case Sign::None:
                break;
        }
        return raw;
    }
    // A signed poll-scripts command with this correlation id (answered COMPLETED).
    std::string marker(const std::string& cid) const {
        return signed_bytes(command_envelope("", cid, rp::PollScriptsCommand{}), Sign::Key);
    }
    void wait_answering(int attempts = 100) const {
        rmm_testing::wait_answering(
            peer_, replies_, [this](const std::string& cid) { return marker(cid); }, attempts);
    }
    // Sends one marker and expects its reply next on `replies`.
    void expect_marker_answered(const std::string& cid) const {
        peer_.publish(command_subject(), marker(cid));
        auto next = peer_.next(replies_, std::chrono::seconds(20));
        ASSERT_TRUE(next.has_value()) << cid;
        EXPECT_EQ(decode_reply(next->data).correlation_id, cid);
    }

    // Runs every row. `id_prefix` keeps command ids apart between runs against one agent
    // (its duplicate cache remembers them). The relay URL push is expected to have written
    // "wss://relay.test.invalid/nats" afterwards.
    void run(const std::string& id_prefix = "") const {
        const std::int64_t now = rp::Timestamp::now().seconds;
        rp::SetLogLevelCommand verbose{.level = "verbose", .ttl_seconds = 60};
        rp::ConfigPushCommand relay_push{
            .config_json =
                R"({"type":"nats_relay_url_update","natsRelayUrl":"  wss://relay.test.invalid/nats "})",
            .config_version = "7"};
        auto id = [&](const char* s) { return id_prefix + s; };
        using rp::ReplyStatus;
        const std::vector<Row> rows = {
            {"signed poll-scripts",
             command_envelope(id("id-1"), "c-poll", rp::PollScriptsCommand{}), Sign::Key, false,
             Expect{ReplyStatus::Completed, "", false, ""}},
            {"unknown log level", command_envelope(id("id-2"), "c-level", verbose), Sign::Key,
             false, Expect{ReplyStatus::Failed, "INVALID_LOG_LEVEL", true, ""}},
            {"same id again replays", command_envelope(id("id-2"), "c-level-again", verbose),
             Sign::Key, false, Expect{ReplyStatus::Failed, "INVALID_LOG_LEVEL", true, ""}},
            {"force update", command_envelope(id("id-3"), "c-force", rp::ForceUpdateCommand{}),
             Sign::Key, false,
             Expect{ReplyStatus::Rejected, "COMMAND_NOT_IMPLEMENTED", false,
                    "agent dispatcher for cmd_force_update not wired yet"}},
            {"expired",
             with(command_envelope(id("id-4"), "c-expired", rp::PollScriptsCommand{}),
                  [&](rp::CommandEnvelope& e) {
                      e.expires_at = rp::Timestamp{now - 30, 0};
                  }),
             Sign::Key, false,
             Expect{ReplyStatus::Expired, "EXPIRED", false, "command expired before dispatch"}},
            {"wrong tenant",
             with(command_envelope(id("id-5"), "c-tenant", rp::PollScriptsCommand{}),
                  [](rp::CommandEnvelope& e) { e.tenant_id = "t2"; }),
             Sign::Key, false,
             Expect{ReplyStatus::Rejected, "WRONG_TARGET", false,
                    "command addressed to a different tenant/agent"}},
            {"correlation id with '_'",
             command_envelope(id("id-6"), "a_b", rp::PollScriptsCommand{}), Sign::Key, false,
             std::nullopt},
            {"unsigned under enforce",
             command_envelope(id("id-7"), "c-unsigned", rp::PollScriptsCommand{}), Sign::None,
             false, std::nullopt},
            {"wrong key under enforce",
             command_envelope(id("id-8"), "c-wrongkey", rp::PollScriptsCommand{}), Sign::WrongKey,
             false, std::nullopt},
            {"relay URL push", command_envelope(id("id-9"), "c-relay", relay_push), Sign::Key,
             false, Expect{ReplyStatus::Completed, "", false, ""}},
            {"own reply subject",
             command_envelope(id("id-10"), "c-inbox", rp::PollScriptsCommand{}), Sign::Key, true,
             Expect{ReplyStatus::Completed, "", false, ""}},
            {"expired id is not remembered",
             command_envelope(id("id-4"), "c-expired-retry", rp::PollScriptsCommand{}), Sign::Key,
             false, Expect{ReplyStatus::Completed, "", false, ""}},
        };

        std::optional<rp::CommandReply> first_level_reply;
        int n = 0;
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            std::string inbox;
            std::optional<std::size_t> inbox_sub;
            if (row.own_reply_subject) {
                inbox = peer_.new_inbox();
                inbox_sub = peer_.subscribe(inbox);
            }
            peer_.publish(command_subject("run"), signed_bytes(row.env, row.sign), inbox);
            if (row.expect) {
                auto got = peer_.next(inbox_sub ? *inbox_sub : replies_);
                ASSERT_TRUE(got.has_value());
                if (!inbox_sub) {
                    EXPECT_EQ(got->subject,
                              std::string("tenant.t1.agent.a1.reply.") + row.env.correlation_id);
                }
                const auto reply = decode_reply(got->data);
                EXPECT_EQ(reply.correlation_id, row.env.correlation_id);
                EXPECT_EQ(reply.status, static_cast<std::int32_t>(row.expect->status));
                EXPECT_EQ(reply.error_code, row.expect->error_code);
                EXPECT_EQ(reply.retryable, row.expect->retryable);
                EXPECT_TRUE(reply.timestamp.has_value());
                EXPECT_TRUE(reply.result_json.empty());
                if (!row.expect->message.empty()) {
                    EXPECT_EQ(reply.error_message, row.expect->message);
                }
                if (row.env.correlation_id == "c-level") {
                    EXPECT_EQ(
                        reply.error_message.rfind("invalid level 'verbose' (expected one of ", 0),
                        0U)
                        << reply.error_message;
                    first_level_reply = reply;
                }
                if (row.env.correlation_id == "c-level-again" && first_level_reply) {
                    EXPECT_EQ(reply.error_message, first_level_reply->error_message);
                }
            }
            // Nothing else was published on reply.>: the next answer there is the marker's.
            expect_marker_answered("mark-" + std::to_string(++n));
        }
    }

  private:
    HarnessPeer& peer_;
    std::size_t replies_;
    const CommandSigningKey& key_;
    CommandSigningKey wrong_;
};

}  // namespace rmm_testing
