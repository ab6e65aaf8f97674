#include "veltrane_agent_server/intake/command_loop.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "rmm_base/log.hpp"
#include "rmm_base/rt/timer.hpp"
#include "rmm_protocol/command_admission.hpp"
#include "rmm_protocol/command_dedup.hpp"
#include "rmm_protocol/command_signature.hpp"
#include "veltrane_agent_server/intake/coverage.hpp"
#include "veltrane_agent_server/intake/replies.hpp"

namespace veltrane_agent_server::intake {

namespace {

constexpr std::string_view kTarget = "veltrane_agent_server::intake::command_loop";
constexpr std::int64_t kDefaultDedupWindowS = 300;
namespace log = rmm_base::log;
namespace rt = rmm_base::rt;
using boost::asio::awaitable;
using rmm_protocol::CommandEnvelope;

std::int64_t unix_now_seconds() {
    const auto ts = rmm_protocol::Timestamp::now();
    return ts.seconds;
}


// Everything the loop owns while it runs.
struct LoopState {
    LoopState(LoopConfig c, std::shared_ptr<NatsLink> l, hub::HubDeps d, rt::CancellationToken t)
        : config(std::move(c)), link(std::move(l)), hub_deps(std::move(d)), token(std::move(t)) {}
    LoopConfig config;
    std::shared_ptr<NatsLink> link;
    hub::HubDeps hub_deps;
    rt::CancellationToken token;
    std::shared_ptr<CoverageCounters> counters = std::make_shared<CoverageCounters>();
    std::shared_ptr<hub::JournalTailRegistry> journal_tails = std::make_shared<hub::JournalTailRegistry>();
    std::optional<hub::RevertNoticeSender> revert_notices;
    rmm_protocol::DedupCache dedup;
    std::unique_ptr<CommandStream> stream;
};

void count(CoverageCounters& counters, CoverageBucket bucket) {
    switch (bucket) {
        case CoverageBucket::Valid: counters.valid.fetch_add(1); break;
        case CoverageBucket::Invalid: counters.invalid.fetch_add(1); break;
        case CoverageBucket::Unsigned: counters.unsigned_.fetch_add(1); break;
    }
}

// Waits for `d` or the token; true when the token was cancelled.
awaitable<bool> wait_or_cancelled(rt::Clock::duration d, const rt::CancellationToken& token) {
    using namespace boost::asio::experimental::awaitable_operators;
    if (token.is_cancelled()) co_return true;
    auto cancelled = token.cancelled();
    auto pause = rt::sleep(d);
    auto first = std::move(cancelled) || std::move(pause);
    auto which = co_await std::move(first);
    co_return which.index() == 0;
}

// Runs the hub for one admitted command; a crash becomes the HANDLER_PANIC rejection.
awaitable<CommandReply> guarded_dispatch(LoopState& st, const CommandEnvelope& envelope, std::string_view kind) {
    auto ex = co_await boost::asio::this_coro::executor;
    std::exception_ptr crash;
    try {
        hub::DispatchContext ctx{.nats = st.link,
                                 .tenant_id = st.config.tenant_id,
                                 .agent_id = st.config.agent_id,
                                 .deps = st.hub_deps,
                                 .envelope = envelope,
                                 .journal_tails = st.journal_tails,
                                 .revert_notices = st.revert_notices,
                                 .executor = ex};
        auto dispatched = hub::dispatch_command(std::move(ctx));
        auto reply = co_await std::move(dispatched);
        co_return reply;
    } catch (...) {
        crash = std::current_exception();
    }
    std::string detail = panic_payload_message(crash);
    log::error(kTarget, "",
               {{"event", "nats.cmd.dispatch_panic"},
                {"kind", kind},
                {"correlation_id", envelope.correlation_id},
                {"detail", detail}});
    co_return build_rejected_reply(envelope.correlation_id, "HANDLER_PANIC", detail);
}

// The per-message pipeline. Returns once the reply (if any) has been published.
awaitable<void> handle_message(LoopState& st, rmm_nats_transport::Message msg) {
    auto decoded = CommandEnvelope::decode(msg.payload);
    if (!decoded) {
        log::warn(kTarget, "",
                  {{"event", "nats.cmd.protobuf_decode_err"},
                   {"subject", msg.subject},
                   {"error", decoded.error().to_string()}});
        co_return;
    }
    const CommandEnvelope& env = *decoded;
    const std::string_view kind = command_variant_name(env.command);
    log::info(kTarget, "",
              {{"event", "nats.cmd.received"},
               {"kind", kind},
               {"correlation_id", env.correlation_id},
               {"subject", msg.subject}});
    if (st.config.progress) st.config.progress->fetch_add(1);

    if (!rmm_protocol::command_admission::is_valid_correlation_id(env.correlation_id)) {
        log::warn(kTarget, "", {{"event", "nats.cmd.correlation_id_invalid"}, {"subject", msg.subject}});
        co_return;
    }

    std::string reply_subject = msg.reply && !msg.reply->empty()
                                    ? *msg.reply
                                    : "tenant." + st.config.tenant_id + ".agent." + st.config.agent_id + ".reply." +
                                          env.correlation_id;

    const auto sig = evaluate_command_signature_with_coverage(env, st.config.pinned_key, st.config.enforce);
    count(*st.counters, sig.bucket);
    if (sig.rejects()) {
        log::warn(kTarget, "",
                  {{"event", "nats.cmd.signature_rejected"},
                   {"correlation_id", env.correlation_id},
                   {"kind", kind},
                   {"enforce", st.config.enforce}});
        co_return;
    }
    if (sig.verdict == SignatureVerdict::AcceptAdvisory && !env.signature.empty() && st.config.pinned_key) {
        log::warn(kTarget, "",
                  {{"event", "nats.cmd.signature_invalid_advisory"},
                   {"correlation_id", env.correlation_id},
                   {"kind", kind},
                   {"coverage", coverage_label(sig.bucket)}});
    }

    const std::int64_t now = unix_now_seconds();
    std::optional<CommandReply> reply;

    if (env.expires_at && env.expires_at->seconds < now) {
        log::warn(kTarget, "", {{"event", "nats.cmd.expired"}, {"correlation_id", env.correlation_id}, {"kind", kind}});
        reply = build_expired_reply(env.correlation_id, "command expired before dispatch");
    } else if ((!env.tenant_id.empty() && env.tenant_id != st.config.tenant_id) ||
               (!env.agent_id.empty() && env.agent_id != st.config.agent_id)) {
        log::warn(kTarget, "",
                  {{"event", "nats.cmd.wrong_target"},
                   {"correlation_id", env.correlation_id},
                   {"kind", kind},
                   {"env_tenant", env.tenant_id},
                   {"env_agent", env.agent_id}});
        reply = build_rejected_reply(env.correlation_id, "WRONG_TARGET", "command addressed to a different tenant/agent");
    } else {
        const std::int64_t expiry = env.expires_at && env.expires_at->seconds > now ? env.expires_at->seconds
                                                                                    : now + kDefaultDedupWindowS;
        if (!st.dedup.try_mark_seen(env.id, expiry, now)) {
            if (const auto* recorded = st.dedup.try_get_outcome(env.id)) {
                log::info(kTarget, "",
                          {{"event", "nats.cmd.duplicate_replay"}, {"correlation_id", env.correlation_id}, {"kind", kind}});
                reply = reply_from_recorded(env.correlation_id, *recorded);
            } else {
                log::warn(kTarget, "",
                          {{"event", "nats.cmd.duplicate_neutral_ack"},
                           {"correlation_id", env.correlation_id},
                           {"kind", kind}});
                reply = build_acked_reply(env.correlation_id);
            }
        } else {
            auto dispatched = guarded_dispatch(st, env, kind);
            reply = co_await std::move(dispatched);
            st.dedup.record_outcome(env.id, *reply);
        }
    }

    co_await publish_command_reply(*st.link, std::move(reply_subject), std::move(*reply), st.config.reply_retry_delay);
}

// Resubscribes after the stream ended; false when the token was cancelled meanwhile.
awaitable<bool> resubscribe(LoopState& st) {
    auto backoff = std::chrono::duration_cast<rt::Clock::duration>(st.config.resubscribe_initial_backoff);
    const auto cap = std::chrono::duration_cast<rt::Clock::duration>(st.config.resubscribe_max_backoff);
    for (;;) {
        if (st.token.is_cancelled()) co_return false;
        auto sub = co_await st.link->subscribe_commands();
        if (sub) {
            log::info(kTarget, "", {{"event", "nats.cmd.resubscribed"}});
            st.stream = std::move(*sub);
            const bool cancelled = co_await wait_or_cancelled(st.config.resubscribe_pause, st.token);
            co_return !cancelled;
        }
        log::warn(kTarget, "", {{"event", "nats.cmd.resubscribe_err"}, {"error", sub.error().to_string()}});
        const bool cancelled = co_await wait_or_cancelled(backoff, st.token);
        if (cancelled) co_return false;
        backoff = std::min(backoff * 2, cap);
    }
}

}  // namespace

std::string_view coverage_label(CoverageBucket bucket) noexcept {
    switch (bucket) {
        case CoverageBucket::Valid: return "valid";
        case CoverageBucket::Invalid: return "invalid";
        case CoverageBucket::Unsigned: return "unsigned";
    }
    return "unsigned";
}

SignatureEvaluation evaluate_command_signature_with_coverage(const CommandEnvelope& envelope,
                                                             const std::optional<std::vector<std::uint8_t>>& pinned_key,
                                                             bool enforce) {
    if (envelope.signature.empty()) {
        const bool reject = pinned_key && enforce;
        return {reject ? SignatureVerdict::RejectUnsigned : SignatureVerdict::AcceptAdvisory, CoverageBucket::Unsigned};
    }
    if (!pinned_key) return {SignatureVerdict::AcceptAdvisory, CoverageBucket::Invalid};
    const auto canonical = rmm_protocol::command_signature::canonical_command_bytes(envelope);
    const rmm_protocol::ByteSpan signature(reinterpret_cast<const std::uint8_t*>(envelope.signature.data()),
                                           envelope.signature.size());
    if (rmm_protocol::command_signature::verify(canonical, signature, *pinned_key)) {
        return {SignatureVerdict::Accept, CoverageBucket::Valid};
    }
    return {enforce ? SignatureVerdict::RejectInvalid : SignatureVerdict::AcceptAdvisory, CoverageBucket::Invalid};
}

std::string_view command_variant_name(const std::optional<rmm_protocol::command_envelope::Command>& command) noexcept {
    return rmm_protocol::command_envelope::label(command);
}

std::string panic_payload_message(const std::exception_ptr& crash) {
    if (!crash) return "handler panicked";
    try {
        std::rethrow_exception(crash);
    } catch (const std::exception& e) {
        return e.what();
    } catch (const std::string& s) {
        return s;
    } catch (const char* s) {
        return s ? std::string(s) : std::string("handler panicked");
    } catch (...) {
    }
    return "handler panicked";
}

awaitable<tl::expected<void, NatsTransportError>> run_command_loop(LoopConfig config, std::shared_ptr<NatsLink> link,
                                                                   hub::HubDeps hub_deps, rt::CancellationToken token) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto first_sub = co_await link->subscribe_commands();
    if (!first_sub) co_return tl::unexpected(std::move(first_sub.error()));

    auto ex = co_await boost::asio::this_coro::executor;
    LoopState st(std::move(config), std::move(link), std::move(hub_deps), token);
    st.stream = std::move(*first_sub);

    CoverageReporterConfig reporter{.tenant_id = st.config.tenant_id,
                                    .agent_id = st.config.agent_id,
                                    .pinned = st.config.pinned_key.has_value(),
                                    .enforce = st.config.enforce,
                                    .period = st.config.coverage_period};
    (void)rt::spawn(ex, run_sig_coverage_reporter(st.link, std::move(reporter), st.counters, token));

    auto [sender, receiver] = hub::make_revert_channel();
    st.revert_notices = std::move(sender);
    (void)rt::spawn(ex, run_revert_forwarder(std::move(receiver), st.link, st.config.tenant_id, st.config.agent_id));

    for (;;) {
        if (token.is_cancelled()) co_return tl::expected<void, NatsTransportError>{};
        auto next = st.stream->next();
        auto cancelled = token.cancelled();
        auto first = std::move(next) || std::move(cancelled);
        auto which = co_await std::move(first);
        if (which.index() == 1) co_return tl::expected<void, NatsTransportError>{};
        auto& msg = std::get<0>(which);
        if (!msg) {
            log::warn(kTarget, "resubscribing", {{"event", "nats.cmd.subscription_dropped"}});
            st.stream.reset();
            const bool resumed = co_await resubscribe(st);
            if (!resumed) co_return tl::expected<void, NatsTransportError>{};
            continue;
        }
        co_await handle_message(st, std::move(*msg));
    }
}

rt::TaskHandle<tl::expected<void, NatsTransportError>> spawn_protobuf_command_loop(const rt::Executor& ex,
                                                                                   LoopConfig config,
                                                                                   rmm_nats_transport::NatsClient client,
                                                                                   hub::HubDeps hub_deps,
                                                                                   rt::CancellationToken token) {
    return rt::spawn(ex, run_command_loop(std::move(config), make_nats_link(std::move(client)), std::move(hub_deps),
                                          std::move(token)));
}

}  // namespace veltrane_agent_server::intake
