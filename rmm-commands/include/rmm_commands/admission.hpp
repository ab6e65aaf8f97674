// Admission of one decoded command: a pure decision over the envelope, the signature
// policy, the de-duplication cache and the current time. In order:
//   1. correlation id of the wrong shape          -> drop (no reply, not counted)
//   2. signature policy (counted in its coverage bucket); rejected -> drop (no reply)
//   3. expired (expires_at before now)             -> reply EXPIRED
//   4. addressed to another tenant or agent        -> reply WRONG_TARGET
//   5. id seen and live: recorded outcome          -> reply with the recorded outcome
//                        no outcome yet            -> reply ACKED (neutral)
//   6. otherwise                                   -> dispatch (the id is now marked seen
//      until the later of its expiry and now + 300 s)
// `log_admission` writes the loop's log lines for a decision, the refusals within a bound.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rmm_base/log_budget.hpp"
#include "rmm_protocol/command_dedup.hpp"
#include "rmm_protocol/command_envelope.hpp"
#include "rmm_protocol/command_reply.hpp"

namespace rmm_commands {

enum class SignatureVerdict : std::uint8_t {
    Accept = 0,
    AcceptAdvisory = 1,
    RejectUnsigned = 2,
    RejectInvalid = 3
};
enum class CoverageBucket : std::uint8_t { Valid = 0, Invalid = 1, Unsigned = 2 };

// "valid", "invalid", "unsigned".
std::string_view coverage_label(CoverageBucket bucket) noexcept;

struct SignatureEvaluation {
    SignatureVerdict verdict;
    CoverageBucket bucket;
    bool rejects() const noexcept {
        return verdict == SignatureVerdict::RejectUnsigned ||
               verdict == SignatureVerdict::RejectInvalid;
    }
};

// The verdict table: an unsigned command counts as `unsigned` (rejected only with enforce
// and a pinned key); a signed one without a pinned key counts as `invalid` and is accepted
// unverified; with a pinned key it is verified over the canonical bytes (`valid` and
// accepted, or `invalid` and rejected only with enforce).
SignatureEvaluation evaluate_command_signature_with_coverage(
    const rmm_protocol::CommandEnvelope& envelope,
    const std::optional<std::vector<std::uint8_t>>& pinned_key, bool enforce);

// How long an id without a later expiry is remembered (seconds).
inline constexpr std::int64_t kDefaultDedupWindowS = 300;

struct AdmissionPolicy {
    std::string tenant_id;
    std::string agent_id;
    // The enrolled command-signing public key (32 bytes when valid).
    std::optional<std::vector<std::uint8_t>> pinned_key;
    bool enforce = false;
};

enum class AdmissionOutcome : std::uint8_t {
    BadCorrelationId,
    SignatureRejected,
    Expired,
    WrongTarget,
    DuplicateReplay,
    DuplicateNeutralAck,
    Dispatch,
};

enum class AdmissionAction : std::uint8_t { Drop, Reply, Dispatch };

struct Admission {
    AdmissionOutcome outcome = AdmissionOutcome::BadCorrelationId;
    // The signature's evaluation; none when the correlation id was refused first.
    std::optional<SignatureEvaluation> signature;
    // A signed command that failed verification under a pinned key was let through
    // (advisory mode); logged.
    bool advisory = false;
    // The reply of the Reply outcomes.
    std::optional<rmm_protocol::CommandReply> reply;

    [[nodiscard]] AdmissionAction action() const noexcept;
};

// `now`: Unix seconds of the agent's time source.
[[nodiscard]] Admission admit_command(const rmm_protocol::CommandEnvelope& envelope,
                                      const AdmissionPolicy& policy,
                                      rmm_protocol::DedupCache& dedup, std::int64_t now);

// The decision's log lines: "nats.cmd.correlation_id_invalid" (with `subject`),
// "nats.cmd.signature_rejected", "nats.cmd.signature_invalid_advisory", "nats.cmd.expired",
// "nats.cmd.wrong_target", "nats.cmd.duplicate_replay", "nats.cmd.duplicate_neutral_ack";
// nothing for a plain dispatch. The refusals (correlation_id_invalid, signature_rejected,
// expired, wrong_target), which whoever can publish on the command subject can have written
// as often as they like, are written as far as `refusals` lets them through.
void log_admission(const Admission& admission, const rmm_protocol::CommandEnvelope& envelope,
                   std::string_view subject, const AdmissionPolicy& policy,
                   rmm_base::log::RecordBudget& refusals);

}  // namespace rmm_commands
