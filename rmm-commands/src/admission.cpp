#include "rmm_commands/admission.hpp"

#include "rmm_agent_api/replies.hpp"
#include "rmm_base/log.hpp"
#include "rmm_protocol/command_admission.hpp"
#include "rmm_protocol/command_signature.hpp"

namespace rmm_commands {

namespace {
constexpr std::string_view kTarget = "rmm_commands::command_loop";
constexpr std::string_view kBadCorrelationId = "nats.cmd.correlation_id_invalid";
constexpr std::string_view kSignatureRejected = "nats.cmd.signature_rejected";
constexpr std::string_view kExpired = "nats.cmd.expired";
constexpr std::string_view kWrongTarget = "nats.cmd.wrong_target";
namespace log = rmm_base::log;
using rmm_protocol::CommandEnvelope;
}  // namespace

std::string_view coverage_label(CoverageBucket bucket) noexcept {
    switch (bucket) {
        case CoverageBucket::Valid:
            return "valid";
        case CoverageBucket::Invalid:
            return "invalid";
        case CoverageBucket::Unsigned:
            return "unsigned";
    }
    return "unsigned";
}

SignatureEvaluation evaluate_command_signature_with_coverage(
    const CommandEnvelope& envelope, const std::optional<std::vector<std::uint8_t>>& pinned_key,
    bool enforce) {
    if (envelope.signature.empty()) {
        const bool reject = pinned_key && enforce;
        return {reject ? SignatureVerdict::RejectUnsigned : SignatureVerdict::AcceptAdvisory,
                CoverageBucket::Unsigned};
    }
    if (!pinned_key) return {SignatureVerdict::AcceptAdvisory, CoverageBucket::Invalid};
    const auto canonical = rmm_protocol::command_signature::canonical_command_bytes(envelope);
    const rmm_protocol::ByteSpan signature(
        reinterpret_cast<const std::uint8_t*>(envelope.signature.data()),
        envelope.signature.size());
    if (rmm_protocol::command_signature::verify(canonical, signature, *pinned_key)) {
        return {SignatureVerdict::Accept, CoverageBucket::Valid};
    }
    return {enforce ? SignatureVerdict::RejectInvalid : SignatureVerdict::AcceptAdvisory,
            CoverageBucket::Invalid};
}

AdmissionAction Admission::action() const noexcept {
    switch (outcome) {
        case AdmissionOutcome::BadCorrelationId:
        case AdmissionOutcome::SignatureRejected:
            return AdmissionAction::Drop;
        case AdmissionOutcome::Dispatch:
            return AdmissionAction::Dispatch;
        default:
            return AdmissionAction::Reply;
    }
}

Admission admit_command(const CommandEnvelope& env, const AdmissionPolicy& policy,
                        rmm_protocol::DedupCache& dedup, std::int64_t now) {
    Admission out;
    if (!rmm_protocol::command_admission::is_valid_correlation_id(env.correlation_id)) {
        out.outcome = AdmissionOutcome::BadCorrelationId;
        return out;
    }
    const auto sig =
        evaluate_command_signature_with_coverage(env, policy.pinned_key, policy.enforce);
    out.signature = sig;
    if (sig.rejects()) {
        out.outcome = AdmissionOutcome::SignatureRejected;
        return out;
    }
    out.advisory = sig.verdict == SignatureVerdict::AcceptAdvisory && !env.signature.empty() &&
                   policy.pinned_key;

    const std::string& cid = env.correlation_id;
    if (env.expires_at && env.expires_at->seconds < now) {
        out.outcome = AdmissionOutcome::Expired;
        out.reply = rmm_agent_api::build_expired_reply(cid, "command expired before dispatch");
        return out;
    }
    if ((!env.tenant_id.empty() && env.tenant_id != policy.tenant_id) ||
        (!env.agent_id.empty() && env.agent_id != policy.agent_id)) {
        out.outcome = AdmissionOutcome::WrongTarget;
        out.reply = rmm_agent_api::build_rejected_reply(
            cid, "WRONG_TARGET", "command addressed to a different tenant/agent");
        return out;
    }
    const std::int64_t expiry = env.expires_at && env.expires_at->seconds > now
                                    ? env.expires_at->seconds
                                    : now + kDefaultDedupWindowS;
    if (dedup.try_mark_seen(env.id, expiry, now)) {
        out.outcome = AdmissionOutcome::Dispatch;
        return out;
    }
    if (const auto* recorded = dedup.try_get_outcome(env.id)) {
        out.outcome = AdmissionOutcome::DuplicateReplay;
        out.reply = rmm_agent_api::reply_from_recorded(cid, *recorded);
    } else {
        out.outcome = AdmissionOutcome::DuplicateNeutralAck;
        out.reply = rmm_agent_api::build_acked_reply(cid);
    }
    return out;
}

void log_admission(const Admission& admission, const CommandEnvelope& env, std::string_view subject,
                   const AdmissionPolicy& policy, log::RecordBudget& refusals) {
    const std::string_view kind = rmm_protocol::command_envelope::label(env.command);
    const std::string& cid = env.correlation_id;
    switch (admission.outcome) {
        case AdmissionOutcome::BadCorrelationId:
            if (refusals.admit(log::Level::Warn, kBadCorrelationId))
                log::warn(kTarget, "", {{"event", kBadCorrelationId}, {"subject", subject}});
            return;
        case AdmissionOutcome::SignatureRejected:
            if (refusals.admit(log::Level::Warn, kSignatureRejected))
                log::warn(kTarget, "",
                          {{"event", kSignatureRejected},
                           {"correlation_id", cid},
                           {"kind", kind},
                           {"enforce", policy.enforce}});
            return;
        default:
            break;
    }
    if (admission.advisory && admission.signature) {
        log::warn(kTarget, "",
                  {{"event", "nats.cmd.signature_invalid_advisory"},
                   {"correlation_id", cid},
                   {"kind", kind},
                   {"coverage", coverage_label(admission.signature->bucket)}});
    }
    switch (admission.outcome) {
        case AdmissionOutcome::Expired:
            if (refusals.admit(log::Level::Warn, kExpired))
                log::warn(kTarget, "",
                          {{"event", kExpired}, {"correlation_id", cid}, {"kind", kind}});
            break;
        case AdmissionOutcome::WrongTarget:
            if (refusals.admit(log::Level::Warn, kWrongTarget))
                log::warn(kTarget, "",
                          {{"event", kWrongTarget},
                           {"correlation_id", cid},
                           {"kind", kind},
                           {"env_tenant", env.tenant_id},
                           {"env_agent", env.agent_id}});
            break;
        case AdmissionOutcome::DuplicateReplay:
            log::info(
                kTarget, "",
                {{"event", "nats.cmd.duplicate_replay"}, {"correlation_id", cid}, {"kind", kind}});
            break;
        case AdmissionOutcome::DuplicateNeutralAck:
            log::warn(kTarget, "",
                      {{"event", "nats.cmd.duplicate_neutral_ack"},
                       {"correlation_id", cid},
                       {"kind", kind}});
            break;
        default:
            break;
    }
}

}  // namespace rmm_commands
