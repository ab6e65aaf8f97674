#include "rmm_commands/command_loop.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "rmm_agent_api/replies.hpp"
#include "rmm_agent_api/subjects.hpp"
#include "rmm_base/log.hpp"
#include "rmm_base/rt/select.hpp"
#include "rmm_base/rt/timer.hpp"
#include "rmm_commands/coverage.hpp"
#include "rmm_commands/dispatch.hpp"
#include "rmm_commands/replies.hpp"
#include "rmm_protocol/command_dedup.hpp"

namespace rmm_commands {

namespace {

constexpr std::string_view kTarget = "rmm_commands::command_loop";
constexpr std::string_view kDecodeErr = "nats.cmd.protobuf_decode_err";
namespace log = rmm_base::log;
namespace rt = rmm_base::rt;
using boost::asio::awaitable;
using rmm_protocol::CommandEnvelope;
using rmm_protocol::CommandReply;

// Everything the loop owns while it runs.
struct LoopState {
    LoopState(LoopConfig c, std::shared_ptr<NatsLink> l, rmm_agent_api::HandlerRegistry r,
              rt::CancellationToken t)
        : config(std::move(c)),
          link(std::move(l)),
          registry(std::move(r)),
          token(std::move(t)),
          policy{config.tenant_id, config.agent_id, config.pinned_key, config.enforce},
          subjects{config.tenant_id, config.agent_id} {}
    LoopConfig config;
    std::shared_ptr<NatsLink> link;
    const rmm_agent_api::HandlerRegistry registry;
    rt::CancellationToken token;
    const AdmissionPolicy policy;
    const rmm_agent_api::Subjects subjects;
    std::shared_ptr<CoverageCounters> counters = std::make_shared<CoverageCounters>();
    rmm_protocol::DedupCache dedup;
    std::unique_ptr<CommandStream> stream;
    // Whoever can publish on the command subject chooses how often a message is refused.
    std::shared_ptr<log::RecordBudget> refusals = std::make_shared<log::RecordBudget>(
        std::string(kTarget), config.refusal_records, config.clock.get());
};

void count(CoverageCounters& counters, CoverageBucket bucket) {
    switch (bucket) {
        case CoverageBucket::Valid:
            counters.valid.fetch_add(1);
            break;
        case CoverageBucket::Invalid:
            counters.invalid.fetch_add(1);
            break;
        case CoverageBucket::Unsigned:
            counters.unsigned_.fetch_add(1);
            break;
    }
}

// Branch: the stream's next message (or its end) into `out`.
awaitable<void> receive_into(CommandStream& stream,
                             std::optional<rmm_nats_transport::Message>& out) {
    auto next = stream.next();
    auto msg = co_await std::move(next);
    out = std::move(msg);
}

// Runs the registry for one admitted command; a crash becomes the HANDLER_PANIC rejection.
awaitable<CommandReply> guarded_dispatch(LoopState& st, const CommandEnvelope& envelope,
                                         std::string_view kind) {
    auto ex = co_await boost::asio::this_coro::executor;
    std::exception_ptr crash;
    try {
        rmm_agent_api::CommandContext ctx{envelope, ex, *st.link, st.subjects,
                                          st.config.clock.get()};
        auto dispatched = dispatch_command(st.registry, ctx);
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
    co_return rmm_agent_api::build_rejected_reply(envelope.correlation_id, "HANDLER_PANIC", detail);
}

// The per-message pipeline. Returns once the reply (if any) has been published.
awaitable<void> handle_message(LoopState& st, rmm_nats_transport::Message msg) {
    auto decoded = CommandEnvelope::decode(msg.payload);
    if (!decoded) {
        if (st.refusals->admit(log::Level::Warn, kDecodeErr))
            log::warn(kTarget, "",
                      {{"event", kDecodeErr},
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

    // A clock before 1970 counts as 0 for expiry and de-duplication alike.
    const std::int64_t now = std::max<std::int64_t>(0, st.config.clock.get().unix_seconds());
    Admission admission = admit_command(env, st.policy, st.dedup, now);
    if (admission.signature) count(*st.counters, admission.signature->bucket);
    log_admission(admission, env, msg.subject, st.policy, *st.refusals);

    CommandReply reply;
    switch (admission.action()) {
        case AdmissionAction::Drop:
            co_return;
        case AdmissionAction::Reply:
            reply = std::move(*admission.reply);
            break;
        case AdmissionAction::Dispatch: {
            auto dispatched = guarded_dispatch(st, env, kind);
            reply = co_await std::move(dispatched);
            st.dedup.record_outcome(env.id, reply);
            break;
        }
    }
    std::string reply_subject =
        msg.reply && !msg.reply->empty() ? *msg.reply : st.subjects.reply(env.correlation_id);
    co_await publish_command_reply(*st.link, std::move(reply_subject), std::move(reply),
                                   st.config.reply_retry_delay);
}

// Resubscribes after the stream ended; false when the token was cancelled meanwhile.
awaitable<bool> resubscribe(LoopState& st) {
    auto backoff =
        std::chrono::duration_cast<rt::Clock::duration>(st.config.resubscribe_initial_backoff);
    const auto cap =
        std::chrono::duration_cast<rt::Clock::duration>(st.config.resubscribe_max_backoff);
    for (;;) {
        if (st.token.is_cancelled()) co_return false;
        auto sub = co_await st.link->subscribe_commands();
        if (sub) {
            log::info(kTarget, "", {{"event", "nats.cmd.resubscribed"}});
            st.stream = std::move(*sub);
            const auto pause =
                std::chrono::duration_cast<rt::Clock::duration>(st.config.resubscribe_pause);
            const bool cancelled = co_await rt::sleep_or_cancelled(pause, st.token);
            co_return !cancelled;
        }
        log::warn(kTarget, "",
                  {{"event", "nats.cmd.resubscribe_err"}, {"error", sub.error().to_string()}});
        const bool cancelled = co_await rt::sleep_or_cancelled(backoff, st.token);
        if (cancelled) co_return false;
        backoff = std::min(backoff * 2, cap);
    }
}

}  // namespace

std::string_view command_variant_name(
    const std::optional<rmm_protocol::command_envelope::Command>& command) noexcept {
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

awaitable<tl::expected<void, NatsTransportError>> run_command_loop(
    LoopConfig config, std::shared_ptr<NatsLink> link, rmm_agent_api::HandlerRegistry registry,
    rt::CancellationToken token) {
    auto first_sub = co_await link->subscribe_commands();
    if (!first_sub) co_return tl::unexpected(std::move(first_sub.error()));

    auto ex = co_await boost::asio::this_coro::executor;
    LoopState st(std::move(config), std::move(link), std::move(registry), token);
    st.stream = std::move(*first_sub);

    CoverageReporterConfig reporter{.tenant_id = st.config.tenant_id,
                                    .agent_id = st.config.agent_id,
                                    .pinned = st.config.pinned_key.has_value(),
                                    .enforce = st.config.enforce,
                                    .period = st.config.coverage_period};
    (void)rt::spawn(ex,
                    run_sig_coverage_reporter(st.link, std::move(reporter), st.counters, token));
    (void)rt::spawn(ex, log::tell_left_out(st.refusals, token));

    for (;;) {
        if (token.is_cancelled()) co_return tl::expected<void, NatsTransportError>{};
        std::optional<rmm_nats_transport::Message> msg;
        auto race = rt::first_of(receive_into(*st.stream, msg), rt::wait_cancelled(token));
        const std::size_t which = co_await std::move(race);
        if (which == 1) co_return tl::expected<void, NatsTransportError>{};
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

rt::TaskHandle<tl::expected<void, NatsTransportError>> spawn_command_loop(
    const rt::Executor& ex, LoopConfig config, rmm_nats_transport::NatsClient client,
    rmm_agent_api::HandlerRegistry registry, rt::CancellationToken token) {
    return rt::spawn(ex, run_command_loop(std::move(config), make_nats_link(std::move(client)),
                                          std::move(registry), std::move(token)));
}

}  // namespace rmm_commands
