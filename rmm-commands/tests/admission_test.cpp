// Admission as one table, in order over one de-duplication cache and a manual clock:
// expiry, target, correlation id, every signing mode under each signature policy, the
// order of the checks, replayed and neutral-ack duplicates, and the de-duplication window.
// Each row checks the decision, its coverage bucket, its reply and the loop's log lines.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "rmm_agent_api/replies.hpp"
#include "rmm_agent_api/time_source.hpp"
#include "rmm_base/log.hpp"
#include "rmm_commands/admission.hpp"
#include "rmm_testing/command_table.hpp"

namespace {

namespace rp = rmm_protocol;
namespace commands = rmm_commands;
using commands::AdmissionOutcome;
using commands::CoverageBucket;
using rmm_testing::Sign;
using rp::ReplyStatus;
using namespace std::chrono_literals;

constexpr std::int64_t kStart = 1'800'000'000;

enum class Policy { PinnedEnforce, PinnedAdvisory, NoKeyEnforce, NoKeyAdvisory };

struct Row {
    std::string name;
    Policy policy;
    rp::CommandEnvelope env;
    Sign sign = Sign::Key;
    std::chrono::seconds advance{0};          // the clock moves first
    std::optional<rp::CommandReply> outcome;  // recorded after a dispatch (the handler's reply)
    AdmissionOutcome expect;
    std::optional<CoverageBucket> bucket;
    std::vector<std::string> events;         // the log lines, in order
    std::optional<ReplyStatus> status = {};  // Reply outcomes
    std::string code = {};
    std::string message = {};
    std::optional<std::int64_t> remembered_until =
        {};  // the id's de-duplication expiry after the row
};

rp::CommandEnvelope env(std::string id, std::string cid,
                        const std::function<void(rp::CommandEnvelope&)>& edit = {}) {
    auto e = rmm_testing::command_envelope(std::move(id), std::move(cid), rp::PollScriptsCommand{});
    if (edit) edit(e);
    return e;
}

rp::CommandEnvelope decoded(const std::string& bytes) {
    auto d = rp::CommandEnvelope::decode(
        rp::ByteSpan(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    if (!d) throw std::runtime_error("envelope does not decode");
    return *d;
}

TEST(Admission, TableOfDecisionsRepliesAndLogLines) {
    const auto key = rmm_testing::CommandSigningKey::generate();
    const auto wrong = rmm_testing::CommandSigningKey::generate();
    auto policy = [&](Policy p) {
        commands::AdmissionPolicy out{"t1", "a1", std::nullopt, false};
        if (p == Policy::PinnedEnforce || p == Policy::PinnedAdvisory)
            out.pinned_key = key.public_key_bytes();
        out.enforce = p == Policy::PinnedEnforce || p == Policy::NoKeyEnforce;
        return out;
    };
    auto expires_in = [](std::int64_t s) {
        return [s](rp::CommandEnvelope& e) { e.expires_at = rp::Timestamp{kStart + s, 0}; };
    };
    const auto failed =
        rmm_agent_api::build_failed_reply("c-first", "PATCH_SCAN_FAILED", "apt locked");

    const std::string kExpired = "nats.cmd.expired";
    const std::string kWrong = "nats.cmd.wrong_target";
    const std::string kBadId = "nats.cmd.correlation_id_invalid";
    const std::string kRejected = "nats.cmd.signature_rejected";
    const std::string kAdvisory = "nats.cmd.signature_invalid_advisory";
    const std::string kReplay = "nats.cmd.duplicate_replay";
    const std::string kAck = "nats.cmd.duplicate_neutral_ack";
    const std::string kExpiredText = "command expired before dispatch";
    const std::string kWrongText = "command addressed to a different tenant/agent";
    using O = AdmissionOutcome;
    using B = CoverageBucket;
    using P = Policy;

    const std::vector<Row> rows = {
        // Expiry and target.
        {"expired",
         P::PinnedEnforce,
         env("e-1", "c-expired", expires_in(-30)),
         Sign::Key,
         0s,
         {},
         O::Expired,
         B::Valid,
         {kExpired},
         ReplyStatus::Expired,
         "EXPIRED",
         kExpiredText},
        {"expires this second",
         P::PinnedEnforce,
         env("e-2", "c-now", expires_in(0)),
         Sign::Key,
         0s,
         {},
         O::Dispatch,
         B::Valid,
         {},
         {},
         {},
         {},
         kStart + 300},
        {"future expiry is remembered until then",
         P::PinnedEnforce,
         env("e-3", "c-future", expires_in(3600)),
         Sign::Key,
         0s,
         {},
         O::Dispatch,
         B::Valid,
         {},
         {},
         {},
         {},
         kStart + 3600},
        {"wrong tenant",
         P::PinnedEnforce,
         env("t-1", "c-tenant", [](auto& e) { e.tenant_id = "t2"; }),
         Sign::Key,
         0s,
         {},
         O::WrongTarget,
         B::Valid,
         {kWrong},
         ReplyStatus::Rejected,
         "WRONG_TARGET",
         kWrongText},
        {"wrong agent",
         P::PinnedEnforce,
         env("t-2", "c-agent", [](auto& e) { e.agent_id = "a2"; }),
         Sign::Key,
         0s,
         {},
         O::WrongTarget,
         B::Valid,
         {kWrong},
         ReplyStatus::Rejected,
         "WRONG_TARGET",
         kWrongText},
        {"no target fields",
         P::PinnedEnforce,
         env("t-3", "c-anywhere",
             [](auto& e) {
                 e.tenant_id.clear();
                 e.agent_id.clear();
             }),
         Sign::Key,
         0s,
         {},
         O::Dispatch,
         B::Valid,
         {}},
        {"expiry is checked before the target",
         P::PinnedEnforce,
         env("t-4", "c-both",
             [&](auto& e) {
                 e.tenant_id = "t2";
                 expires_in(-1)(e);
             }),
         Sign::Key,
         0s,
         {},
         O::Expired,
         B::Valid,
         {kExpired},
         ReplyStatus::Expired,
         "EXPIRED",
         kExpiredText},
        // Correlation id: dropped before the signature is looked at (not counted).
        {"correlation id with '_'",
         P::PinnedEnforce,
         env("b-1", "a_b"),
         Sign::Key,
         0s,
         {},
         O::BadCorrelationId,
         {},
         {kBadId}},
        {"empty correlation id, unsigned",
         P::PinnedEnforce,
         env("b-2", ""),
         Sign::None,
         0s,
         {},
         O::BadCorrelationId,
         {},
         {kBadId}},
        {"65-byte correlation id",
         P::NoKeyAdvisory,
         env("b-3", std::string(65, 'a')),
         Sign::None,
         0s,
         {},
         O::BadCorrelationId,
         {},
         {kBadId}},
        // Signing modes under each policy.
        {"unsigned, pinned, enforce",
         P::PinnedEnforce,
         env("s-1", "c-s1"),
         Sign::None,
         0s,
         {},
         O::SignatureRejected,
         B::Unsigned,
         {kRejected}},
        {"unsigned, pinned, advisory",
         P::PinnedAdvisory,
         env("s-2", "c-s2"),
         Sign::None,
         0s,
         {},
         O::Dispatch,
         B::Unsigned,
         {}},
        {"unsigned, no key, enforce",
         P::NoKeyEnforce,
         env("s-3", "c-s3"),
         Sign::None,
         0s,
         {},
         O::Dispatch,
         B::Unsigned,
         {}},
        {"unsigned, no key, advisory",
         P::NoKeyAdvisory,
         env("s-4", "c-s4"),
         Sign::None,
         0s,
         {},
         O::Dispatch,
         B::Unsigned,
         {}},
        {"wrong key, pinned, enforce",
         P::PinnedEnforce,
         env("s-5", "c-s5"),
         Sign::WrongKey,
         0s,
         {},
         O::SignatureRejected,
         B::Invalid,
         {kRejected}},
        {"wrong key, pinned, advisory",
         P::PinnedAdvisory,
         env("s-6", "c-s6"),
         Sign::WrongKey,
         0s,
         {},
         O::Dispatch,
         B::Invalid,
         {kAdvisory}},
        {"wrong key, no key, enforce",
         P::NoKeyEnforce,
         env("s-7", "c-s7"),
         Sign::WrongKey,
         0s,
         {},
         O::Dispatch,
         B::Invalid,
         {}},
        {"wrong key, no key, advisory",
         P::NoKeyAdvisory,
         env("s-8", "c-s8"),
         Sign::WrongKey,
         0s,
         {},
         O::Dispatch,
         B::Invalid,
         {}},
        {"signed, pinned, advisory",
         P::PinnedAdvisory,
         env("s-9", "c-s9"),
         Sign::Key,
         0s,
         {},
         O::Dispatch,
         B::Valid,
         {}},
        {"signed, no key",
         P::NoKeyEnforce,
         env("s-10", "c-s10"),
         Sign::Key,
         0s,
         {},
         O::Dispatch,
         B::Invalid,
         {}},
        {"rejected signature wins over expiry",
         P::PinnedEnforce,
         env("s-11", "c-s11", expires_in(-30)),
         Sign::WrongKey,
         0s,
         {},
         O::SignatureRejected,
         B::Invalid,
         {kRejected}},
        {"advisory line comes before the expiry line",
         P::PinnedAdvisory,
         env("s-12", "c-s12", expires_in(-30)),
         Sign::WrongKey,
         0s,
         {},
         O::Expired,
         B::Invalid,
         {kAdvisory, kExpired},
         ReplyStatus::Expired,
         "EXPIRED",
         kExpiredText},
        // Duplicates.
        {"first copy",
         P::PinnedEnforce,
         env("d-1", "c-first"),
         Sign::Key,
         0s,
         failed,
         O::Dispatch,
         B::Valid,
         {}},
        {"replayed id gets the recorded outcome",
         P::PinnedEnforce,
         env("d-1", "c-second"),
         Sign::Key,
         10s,
         {},
         O::DuplicateReplay,
         B::Valid,
         {kReplay},
         ReplyStatus::Failed,
         "PATCH_SCAN_FAILED",
         "apt locked"},
        {"first copy, still running",
         P::PinnedEnforce,
         env("d-2", "c-running"),
         Sign::Key,
         0s,
         {},
         O::Dispatch,
         B::Valid,
         {},
         {},
         {},
         {},
         kStart + 10 + 300},
        {"duplicate without outcome gets a neutral ack",
         P::PinnedEnforce,
         env("d-2", "c-running-again"),
         Sign::Key,
         0s,
         {},
         O::DuplicateNeutralAck,
         B::Valid,
         {kAck},
         ReplyStatus::Acked,
         "",
         ""},
        {"expired id is not remembered",
         P::PinnedEnforce,
         env("e-1", "c-expired-retry"),
         Sign::Key,
         0s,
         {},
         O::Dispatch,
         B::Valid,
         {}},
        {"wrong-target id is not remembered",
         P::PinnedEnforce,
         env("t-1", "c-tenant-retry"),
         Sign::Key,
         0s,
         {},
         O::Dispatch,
         B::Valid,
         {}},
        {"empty ids are never duplicates",
         P::PinnedEnforce,
         env("", "c-empty-1"),
         Sign::Key,
         0s,
         {},
         O::Dispatch,
         B::Valid,
         {}},
        {"empty ids are never duplicates (again)",
         P::PinnedEnforce,
         env("", "c-empty-2"),
         Sign::Key,
         0s,
         {},
         O::Dispatch,
         B::Valid,
         {}},
        // The window: 300 s after the first sighting the id is new again.
        {"still within the window",
         P::PinnedEnforce,
         env("d-2", "c-window"),
         Sign::Key,
         299s,
         {},
         O::DuplicateNeutralAck,
         B::Valid,
         {kAck},
         ReplyStatus::Acked,
         "",
         ""},
        {"the window has passed",
         P::PinnedEnforce,
         env("d-2", "c-window-over"),
         Sign::Key,
         1s,
         {},
         O::Dispatch,
         B::Valid,
         {},
         {},
         {},
         {},
         kStart + 310 + 300},
    };

    rmm_agent_api::ManualClock clock;
    clock.set_unix_seconds(kStart);
    rp::DedupCache dedup;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        clock.advance(row.advance);
        const std::string raw = rmm_testing::encode_envelope(row.env);
        const rp::CommandEnvelope envelope =
            decoded(row.sign == Sign::Key        ? rmm_testing::sign_envelope(raw, key)
                    : row.sign == Sign::WrongKey ? rmm_testing::sign_envelope(raw, wrong)
                                                 : raw);
        const auto p = policy(row.policy);
        const auto admission = commands::admit_command(envelope, p, dedup, clock.unix_seconds());

        EXPECT_EQ(admission.outcome, row.expect);
        ASSERT_EQ(admission.signature.has_value(), row.bucket.has_value());
        if (row.bucket) {
            EXPECT_EQ(admission.signature->bucket, *row.bucket);
        }
        ASSERT_EQ(admission.reply.has_value(), row.status.has_value());
        if (row.status) {
            const auto& r = *admission.reply;
            EXPECT_EQ(r.correlation_id, row.env.correlation_id);
            EXPECT_EQ(r.status, static_cast<std::int32_t>(*row.status));
            EXPECT_EQ(r.error_code, row.code);
            EXPECT_EQ(r.error_message, row.message);
            EXPECT_TRUE(r.timestamp.has_value());
        }
        const auto action = admission.action();
        EXPECT_EQ(action == commands::AdmissionAction::Drop,
                  row.expect == O::BadCorrelationId || row.expect == O::SignatureRejected);
        EXPECT_EQ(action == commands::AdmissionAction::Dispatch, row.expect == O::Dispatch);

        rmm_base::log::ScopedCapture capture;
        rmm_base::log::RecordBudget refusals("rmm_commands::command_loop", {}, clock);
        commands::log_admission(admission, envelope, "tenant.t1.agent.a1.cmd.x", p, refusals);
        std::vector<std::string> events;
        for (const auto& rec : capture.records()) events.push_back(rec.event());
        EXPECT_EQ(events, row.events);
        for (const auto& rec : capture.records()) {
            if (rec.event() == kBadId) {
                EXPECT_EQ(rec.field("subject"), "tenant.t1.agent.a1.cmd.x");
            } else {
                EXPECT_EQ(rec.field("correlation_id"), row.env.correlation_id);
                EXPECT_EQ(rec.field("kind"), "cmd_poll_scripts");
            }
            if (rec.event() == kRejected) {
                EXPECT_EQ(rec.field("enforce"), "true");
            }
            if (rec.event() == kAdvisory) {
                EXPECT_EQ(rec.field("coverage"), "invalid");
            }
            if (rec.event() == kWrong) {
                EXPECT_EQ(rec.field("env_tenant"), row.env.tenant_id);
                EXPECT_EQ(rec.field("env_agent"), row.env.agent_id);
            }
        }

        if (admission.outcome == O::Dispatch && row.outcome)
            dedup.record_outcome(envelope.id, *row.outcome);
        if (row.remembered_until) {
            const auto* entry = dedup.find(envelope.id);
            ASSERT_NE(entry, nullptr);
            EXPECT_EQ(entry->expiry, *row.remembered_until);
        }
    }
}

TEST(SignatureVerdict, TableOfSignaturePinAndEnforce) {
    const auto key = rmm_testing::CommandSigningKey::generate();
    const auto other = rmm_testing::CommandSigningKey::generate();
    const auto e = env("id", "c");
    const auto unsigned_env = decoded(rmm_testing::encode_envelope(e));
    const auto good =
        decoded(rmm_testing::sign_envelope(rmm_testing::encode_envelope(e), key, "key-1"));
    const auto bad = decoded(rmm_testing::sign_envelope(rmm_testing::encode_envelope(e), other));
    const auto short_sig =
        decoded(rmm_testing::append_signature_field(rmm_testing::encode_envelope(e), "xyz"));
    const std::optional<std::vector<std::uint8_t>> none;
    const std::optional<std::vector<std::uint8_t>> pinned = key.public_key_bytes();
    const std::optional<std::vector<std::uint8_t>> pinned_short = std::vector<std::uint8_t>(31, 1);
    using V = commands::SignatureVerdict;
    using B = commands::CoverageBucket;
    struct Case {
        const char* name;
        const rp::CommandEnvelope* env;
        const std::optional<std::vector<std::uint8_t>>* key;
        bool enforce;
        V verdict;
        B bucket;
    } cases[] = {
        {"unsigned, no key, enforce", &unsigned_env, &none, true, V::AcceptAdvisory, B::Unsigned},
        {"unsigned, pinned, enforce", &unsigned_env, &pinned, true, V::RejectUnsigned, B::Unsigned},
        {"unsigned, pinned, advisory", &unsigned_env, &pinned, false, V::AcceptAdvisory,
         B::Unsigned},
        {"signed, no key", &good, &none, true, V::AcceptAdvisory, B::Invalid},
        {"signed, pinned, valid", &good, &pinned, true, V::Accept, B::Valid},
        {"wrong key, enforce", &bad, &pinned, true, V::RejectInvalid, B::Invalid},
        {"wrong key, advisory", &bad, &pinned, false, V::AcceptAdvisory, B::Invalid},
        {"3-byte signature, enforce", &short_sig, &pinned, true, V::RejectInvalid, B::Invalid},
        {"31-byte key, enforce", &good, &pinned_short, true, V::RejectInvalid, B::Invalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r =
            commands::evaluate_command_signature_with_coverage(*c.env, *c.key, c.enforce);
        EXPECT_EQ(r.verdict, c.verdict);
        EXPECT_EQ(r.bucket, c.bucket);
    }
}

}  // namespace
