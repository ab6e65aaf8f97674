#include "rmm_journal_tail/journal_tail.hpp"

#include <algorithm>
#include <csignal>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include <rmm_agent_api/replies.hpp>
#include <rmm_base/log.hpp>
#include <rmm_base/log_budget.hpp>
#include <rmm_base/process.hpp>
#include <rmm_base/rt/blocking_job.hpp>
#include <rmm_base/rt/channel.hpp>
#include <rmm_base/rt/select.hpp>
#include <rmm_base/rt/task.hpp>
#include <rmm_base/text.hpp>
#include <rmm_protocol/agent_event.hpp>
#include <rmm_protocol/codec.hpp>

#include "rmm_journal_tail/lines.hpp"

namespace rmm_journal_tail {

namespace asio = boost::asio;
namespace rt = rmm_base::rt;
namespace log = rmm_base::log;
namespace process = rmm_base::process;

namespace {

constexpr std::string_view kTarget = kLogTarget;
constexpr std::size_t kReadBytes = 8192;
constexpr std::string_view kPublishErr = "journal_tail.publish_err";

// --- registry helpers --------------------------------------------------------------------

// True when the code point may not stand in one subject token.
bool breaks_token(char32_t c) {
    return c == U'.' || c == U'*' || c == U'>' || c < 0x20 || c == 0x7F ||
           (c >= 0x80 && c <= 0x9F) || rmm_base::text::is_unicode_whitespace(c);
}

// Well-formed UTF-8 decoding, enough to test each code point; ill-formed bytes pass.
bool is_single_token(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::size_t len = 1;
        char32_t cp = b;
        if (b >= 0xC0 && b < 0xE0) {
            len = 2;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b < 0xF0) {
            len = 3;
            cp = b & 0x0F;
        } else if (b >= 0xF0 && b < 0xF8) {
            len = 4;
            cp = b & 0x07;
        }
        if (len > 1) {
            if (i + len > s.size()) return true;
            for (std::size_t k = 1; k < len; ++k)
                cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        }
        if (breaks_token(cp)) return false;
        i += len;
    }
    return true;
}

rmm_protocol::Timestamp now_micros(const rmm_agent_api::TimeSource& time) {
    const auto since = time.now().time_since_epoch();
    if (since.count() < 0) return {};
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
    rmm_protocol::Timestamp t;
    t.seconds = us / 1'000'000;
    t.nanos = static_cast<std::int32_t>((us % 1'000'000) * 1'000);
    return t;
}

// The event of one line (invalid UTF-8 replaced by U+FFFD first): the journal's JSON entry,
// or the plain text under `label` stamped now; none for a journal line without one.
std::optional<rmm_protocol::JournalLineEvent> line_event(std::string line, std::string_view label,
                                                         std::string_view follow_id,
                                                         bool journal_json,
                                                         const rmm_agent_api::TimeSource& time) {
    if (!rmm_base::text::is_utf8(line)) line = rmm_base::text::to_utf8_lossy(line);
    if (journal_json) return parse_journal_json(line, follow_id, time);
    rmm_protocol::JournalLineEvent ev;
    ev.follow_id = std::string(follow_id);
    ev.timestamp = now_micros(time);
    ev.unit = std::string(label);
    ev.message = std::move(line);
    return ev;
}

// The limit the tail cuts for: the link's, within the tail's own floor.
std::size_t payload_limit(std::int64_t max_payload) {
    return static_cast<std::size_t>(
        std::max(max_payload > 0 ? max_payload : kDefaultPayloadLimit, kMinCutPayload));
}

std::size_t varint_len(std::size_t v) {
    std::size_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

// The encoded size of one envelope as the message of its journal-line event grows.
class EventSize {
  public:
    // `envelope` holds the event, whose message is empty.
    explicit EventSize(const rmm_protocol::AgentEvent& envelope) {
        const auto& ev = std::get<rmm_protocol::JournalLineEvent>(*envelope.event);
        inner0_ = rmm_protocol::codec::encoded_len(ev);
        outer_rest_ = rmm_protocol::codec::encoded_len(envelope) - varint_len(inner0_) - inner0_;
    }
    // With a message of `n` bytes.
    [[nodiscard]] std::size_t with(std::size_t n) const {
        const std::size_t inner = inner0_ + (n > 0 ? 1 + varint_len(n) + n : 0);
        return outer_rest_ + varint_len(inner) + inner;
    }
    // The longest message that keeps the envelope within `limit` bytes; at least 4.
    [[nodiscard]] std::size_t room(std::size_t limit) const {
        constexpr std::size_t kFloor = 4;
        if (with(0) >= limit) return kFloor;
        std::size_t n = limit - with(0);            // with(n) >= with(0) + n: never too small
        while (n > kFloor && with(n) > limit) --n;  // a few steps: the prefixes' bytes
        return std::max(n, kFloor);
    }

  private:
    std::size_t inner0_ = 0;
    std::size_t outer_rest_ = 0;
};

// The length of the longest prefix of `text` of at most `room` bytes that ends between
// characters (at least one byte).
std::size_t char_prefix(std::string_view text, std::size_t room) {
    if (text.size() <= room) return text.size();
    std::size_t cut = room;
    while (cut > 0 && room - cut < 3 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    if ((static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) cut = room;
    return cut == 0 ? std::min<std::size_t>(room, text.size()) : cut;
}

// Wraps, encodes and publishes one event; a failure is logged and the event lost. A message
// that one event cannot carry within the link's payload limit goes out as several events
// (each with its own envelope), each as large as the limit allows.
// The records of failures go through `records`, one bound for every tail of one configuration:
// a link that refuses every event (a payload limit announced under one event's size) would
// otherwise give one record per line read, and a tail of the agent's own log reads each of
// them back as a new line. A tail started later shares the bound instead of bringing a fresh
// one.
asio::awaitable<void> publish_line_event(const rmm_agent_api::LinkPublisher& link,
                                         log::RecordBudget& records, std::string_view suffix,
                                         rmm_protocol::JournalLineEvent ev) {
    const std::string follow_id = ev.follow_id;
    const std::size_t limit = payload_limit(link.transport()->max_payload());
    std::string message = std::move(ev.message);
    ev.message.clear();
    rmm_protocol::AgentEvent envelope =
        link.envelope(rmm_protocol::agent_event::TimestampPrecision::WholeSeconds);
    envelope.event = ev;
    const EventSize size(envelope);
    const std::size_t room = size.with(message.size()) <= limit ? message.size() : size.room(limit);
    std::string_view rest = message;
    for (bool first = true; first || !rest.empty(); first = false) {
        if (!first) {
            envelope = link.envelope(rmm_protocol::agent_event::TimestampPrecision::WholeSeconds);
            envelope.event = ev;
        }
        const std::size_t take = char_prefix(rest, room);
        std::get<rmm_protocol::JournalLineEvent>(*envelope.event).message =
            std::string(rest.substr(0, take));
        rest.remove_prefix(take);
        auto op = link.publish_event(suffix, envelope);
        auto sent = co_await std::move(op);
        if (!sent && records.admit(log::Level::Warn, kPublishErr))
            log::warn(kTarget, "",
                      {{"event", kPublishErr},
                       {"error", sent.error().to_string()},
                       {"follow_id", follow_id}});
    }
}

// --- the read loop ---------------------------------------------------------------------------

// What one read of a stream gave: the events of the lines it completed (at most one read's
// worth, so nothing is held beyond the line reader's buffer), its end, or its error.
struct ReadItem {
    enum class Kind { Lines, End, Error };
    bool from_stderr = false;
    Kind kind = Kind::Lines;
    std::vector<rmm_protocol::JournalLineEvent> events;
    std::string error;
};

// Reads one stream of the child into line events for the loop (made here, while the loop
// publishes the ones before); ends after its End or Error item.
asio::awaitable<void> read_stream(std::shared_ptr<process::Child> child, process::Stream stream,
                                  LineSplitter splitter, rt::Channel<ReadItem> out,
                                  std::string follow_id, std::string label, bool journal_json,
                                  const rmm_agent_api::TimeSource* time) {
    const bool from_stderr = stream == process::Stream::Stderr;
    std::vector<rmm_protocol::JournalLineEvent> events;
    std::vector<std::string> lines;
    for (;;) {
        auto op = child->read_some(stream, kReadBytes);
        auto chunk = co_await std::move(op);
        if (!chunk) {
            auto send = out.send(
                ReadItem{from_stderr, ReadItem::Kind::Error, {}, chunk.error().to_string()});
            (void)co_await std::move(send);
            co_return;
        }
        std::size_t dropped = 0;
        const bool end = chunk->empty();
        if (end) {
            splitter.finish(lines, dropped);
        } else {
            splitter.feed(*chunk, lines, dropped);
        }
        for (std::size_t i = 0; i < dropped; ++i)
            log::warn(kTarget, "",
                      {{"event", "journal_tail.line_too_long"},
                       {"follow_id", follow_id},
                       {"max_bytes", kJournalLineCap}});
        for (auto& line : lines)
            if (auto ev = line_event(std::move(line), label, follow_id, journal_json, *time))
                events.push_back(std::move(*ev));
        lines.clear();
        if (!events.empty()) {
            auto send =
                out.send(ReadItem{from_stderr, ReadItem::Kind::Lines, std::move(events), {}});
            const bool queued = co_await std::move(send);
            if (!queued) co_return;
            events.clear();
        }
        if (end) {
            auto send = out.send(ReadItem{from_stderr, ReadItem::Kind::End, {}, {}});
            (void)co_await std::move(send);
            co_return;
        }
    }
}

// Receives one item into `slot` (a branch of the loop's wait).
asio::awaitable<void> receive_into(rt::Channel<ReadItem> ch,
                                   std::shared_ptr<std::optional<ReadItem>> slot) {
    auto op = ch.recv();
    auto item = co_await std::move(op);
    if (item) {
        *slot = std::move(item);
        co_return;
    }
    // Closed: never completes (the other branches end the wait).
    rt::CancellationToken never;
    co_await never.cancelled();
}

// The child of one tail and its label; none when the source is refused.
struct Plan {
    process::Command command;
    std::string label;
    bool journal = false;
};

asio::awaitable<std::optional<Plan>> choose_command(const TailTask& task) {
    Plan plan;
    plan.command.env = process::current_env();
    plan.command.stdin_mode = process::StdinMode::Null;
    plan.command.stdout_mode = process::OutputMode::Pipe;
    plan.command.stderr_mode = process::OutputMode::Null;
    auto refuse = [&task](std::string_view reason) {
        log::warn(kTarget, "",
                  {{"event", "journal_tail.rejected"},
                   {"reason", reason},
                   {"source_ref", task.source_ref},
                   {"follow_id", task.follow_id}});
    };
    const LogSourceLookups& sources = task.config->sources;
    if (task.source_kind == kSourceFile) {
        const auto path = sources.allowlist_path ? sources.allowlist_path(task.source_ref)
                                                 : std::optional<std::string_view>();
        if (!path) {
            refuse("file_not_allowlisted");
            co_return std::nullopt;
        }
        const auto label = sources.allowlist_label ? sources.allowlist_label(task.source_ref)
                                                   : std::optional<std::string_view>();
        plan.label = std::string(label.value_or(task.source_ref));
        plan.command.program = "tail";
        plan.command.args = {"-F", "-n", std::to_string(kBacklogLines), std::string(*path)};
        co_return plan;
    }
    if (task.source_kind == kSourceDocker) {
        if (!sources.valid_container_ref || !sources.valid_container_ref(task.source_ref)) {
            refuse("docker_ref_invalid");
            co_return std::nullopt;
        }
        auto config = task.config;
        auto listing = [config, ref = task.source_ref] {
            const auto& running = config->sources.container_running;
            return running && running(ref);
        };
        auto op = rt::run_blocking_job(std::move(listing));
        auto listed = co_await std::move(op);
        const bool running = listed && *listed;
        if (!running) {
            refuse("docker_container_not_running");
            co_return std::nullopt;
        }
        plan.label = task.source_ref;
        plan.command.program = "docker";
        plan.command.args = {"logs", "-f", "--tail", std::to_string(kBacklogLines),
                             task.source_ref};
        plan.command.stderr_mode = process::OutputMode::Pipe;
        co_return plan;
    }
    plan.journal = true;
    plan.command.program = "journalctl";
    plan.command.args = journal_args(task.unit_name, task.priority_max);
    co_return plan;
}

asio::awaitable<void> tail_task(TailTask task) {
    try {
        auto op = run_journal_tail(task);
        co_await std::move(op);
    } catch (const std::exception& e) {
        log::warn(kTarget, "",
                  {{"event", "journal_tail.read_err"},
                   {"error", e.what()},
                   {"follow_id", task.follow_id}});
    }
    // What the bound left out is told when a tail ends (the child is gone by now).
    task.config->publish_records->flush();
    task.registry->remove_own(task.follow_id, task.token);
    log::info(kTarget, "",
              {{"event", "nats.cmd.journal_tail.terminated"},
               {"follow_id", task.follow_id},
               {"correlation_id", task.correlation_id}});
}

}  // namespace

// --- registry --------------------------------------------------------------------------------

JournalTailRegistry::Admission JournalTailRegistry::try_insert(const std::string& follow_id,
                                                               const rt::CancellationToken& token,
                                                               std::size_t* count) {
    std::lock_guard lk(mu_);
    if (count != nullptr) *count = tails_.size();
    if (tails_.count(follow_id) != 0) return Admission::AlreadyRunning;
    if (tails_.size() >= kMaxTails) return Admission::TooMany;
    tails_.emplace(follow_id, token);
    return Admission::Admitted;
}

std::optional<rt::CancellationToken> JournalTailRegistry::remove(const std::string& follow_id) {
    std::lock_guard lk(mu_);
    auto it = tails_.find(follow_id);
    if (it == tails_.end()) return std::nullopt;
    auto token = it->second;
    tails_.erase(it);
    return token;
}

bool JournalTailRegistry::remove_own(const std::string& follow_id,
                                     const rt::CancellationToken& token) {
    std::lock_guard lk(mu_);
    auto it = tails_.find(follow_id);
    if (it == tails_.end() || !it->second.same_as(token)) return false;
    tails_.erase(it);
    return true;
}

std::size_t JournalTailRegistry::size() const {
    std::lock_guard lk(mu_);
    return tails_.size();
}

bool JournalTailRegistry::contains(const std::string& follow_id) const {
    std::lock_guard lk(mu_);
    return tails_.count(follow_id) != 0;
}

// --- the tail --------------------------------------------------------------------------------

std::vector<std::string> journal_args(const std::string& unit_name, std::uint32_t priority_max) {
    std::vector<std::string> args = {"-f", "--output=json", "--no-pager", "-n",
                                     std::to_string(kBacklogLines)};
    if (!rmm_base::text::trim(unit_name).empty()) {
        args.emplace_back("-u");
        args.push_back(unit_name);
    }
    if (priority_max >= 1 && priority_max <= 7) {
        args.emplace_back("-p");
        args.push_back(std::to_string(priority_max));
    }
    return args;
}

std::size_t plain_message_room(const rmm_agent_api::LinkPublisher& link, std::string_view follow_id,
                               std::string_view label, std::int64_t max_payload) {
    rmm_protocol::AgentEvent envelope =
        link.envelope(rmm_protocol::agent_event::TimestampPrecision::WholeSeconds);
    rmm_protocol::JournalLineEvent ev;
    ev.follow_id = std::string(follow_id);
    ev.unit = std::string(label);
    // The timestamp at its longest: now, with the most nanoseconds a microsecond time has.
    ev.timestamp = rmm_protocol::Timestamp{};
    ev.timestamp->seconds = envelope.timestamp ? envelope.timestamp->seconds : 0;
    ev.timestamp->nanos = 999'999'000;
    envelope.event = std::move(ev);
    return EventSize(envelope).room(payload_limit(max_payload));
}

asio::awaitable<void> publish_tail_line(const rmm_agent_api::LinkPublisher& link,
                                        std::string follow_id, std::string line, std::string label,
                                        bool journal_json, log::RecordBudget& records,
                                        const rmm_agent_api::TimeSource* time) {
    auto ev = line_event(std::move(line), label, follow_id, journal_json, *time);
    if (!ev) co_return;
    const std::string suffix = "journal_line." + follow_id;
    auto op = publish_line_event(link, records, suffix, std::move(*ev));
    co_await std::move(op);
}

asio::awaitable<void> run_journal_tail(const TailTask& task) {
    auto plan_op = choose_command(task);
    std::optional<Plan> plan = co_await std::move(plan_op);
    if (!plan) co_return;

    const auto ex = co_await asio::this_coro::executor;
    auto spawned = process::Child::spawn(ex, std::move(plan->command));
    if (!spawned) {
        log::warn(kTarget, "",
                  {{"event", "journal_tail.spawn_err"},
                   {"error", spawned.error().to_string()},
                   {"source_kind", task.source_kind},
                   {"follow_id", task.follow_id}});
        co_return;
    }
    auto child = std::make_shared<process::Child>(std::move(*spawned));
    const auto deadline = task.config->time->monotonic() + task.config->lifetime;

    // One reader per stream; lines reach the loop in arrival order and are published one at
    // a time.
    rt::Channel<ReadItem> items(1);
    // Plain lines are read in pieces one event carries whole; journal entries are JSON and
    // cannot be cut.
    const LineSplitter splitter =
        plan->journal ? LineSplitter(kJournalLineCap, LineSplitter::Overlong::Drop)
                      : LineSplitter(plain_message_room(*task.link, task.follow_id, plan->label,
                                                        task.link->transport()->max_payload()),
                                     LineSplitter::Overlong::Split);
    std::vector<rt::TaskHandle<void>> readers;
    readers.push_back(
        rt::spawn(ex, read_stream(child, process::Stream::Stdout, splitter, items, task.follow_id,
                                  plan->label, plan->journal, task.config->time)));
    if (task.source_kind == kSourceDocker)
        readers.push_back(
            rt::spawn(ex, read_stream(child, process::Stream::Stderr, splitter, items,
                                      task.follow_id, plan->label, false, task.config->time)));

    const std::string suffix = "journal_line." + task.follow_id;
    std::vector<rmm_protocol::JournalLineEvent> batch;
    std::size_t next = 0;
    for (;;) {
        if (task.token.is_cancelled()) {
            log::info(kTarget, "",
                      {{"event", "journal_tail.cancelled"}, {"follow_id", task.follow_id}});
            break;
        }
        if (task.config->time->monotonic() >= deadline) {
            log::warn(
                kTarget, "",
                {{"event", "journal_tail.lifetime_capped"},
                 {"follow_id", task.follow_id},
                 {"secs", std::chrono::duration_cast<std::chrono::seconds>(task.config->lifetime)
                              .count()}});
            break;
        }
        if (next < batch.size()) {
            auto op = publish_line_event(*task.link, *task.config->publish_records, suffix,
                                         std::move(batch[next++]));
            co_await std::move(op);
            continue;
        }
        batch.clear();
        next = 0;
        std::optional<ReadItem> item = items.try_recv();
        if (!item) {
            auto slot = std::make_shared<std::optional<ReadItem>>();
            auto wait = rt::first_of(rt::wait_cancelled(task.token), rt::wait_until(deadline),
                                     receive_into(items, slot));
            const std::size_t which = co_await std::move(wait);
            if (which != 2 || !*slot) continue;
            item = std::move(*slot);
        }
        if (item->kind == ReadItem::Kind::Lines) {
            batch = std::move(item->events);
            continue;
        }
        if (item->kind == ReadItem::Kind::Error) {
            log::warn(kTarget, "",
                      {{"event", item->from_stderr ? "journal_tail.stderr_read_err"
                                                   : "journal_tail.read_err"},
                       {"error", item->error},
                       {"follow_id", task.follow_id}});
        }
        // End or error of standard error: standard output alone goes on.
        if (!item->from_stderr) break;
    }

    // The child is killed and reaped; then the readers end.
    (void)child->kill_group(SIGKILL);
    auto wait_op = child->wait();
    (void)co_await std::move(wait_op);
    items.close();
    for (auto& reader : readers) {
        reader.abort();
        auto join_op = reader.join();
        (void)co_await std::move(join_op);
    }
}

// --- commands ----------------------------------------------------------------------------------

asio::awaitable<rmm_protocol::CommandReply> dispatch_journal_tail_start(
    rmm_agent_api::CommandContext& ctx, const rmm_protocol::JournalTailStartCommand& cmd,
    std::shared_ptr<JournalTailRegistry> registry,
    std::shared_ptr<const JournalTailConfig> config) {
    const std::string& correlation_id = ctx.correlation_id();
    const std::string follow_id(rmm_base::text::trim(cmd.follow_id));
    if (follow_id.empty())
        co_return rmm_agent_api::build_rejected_reply(correlation_id, "VALIDATION_ERROR",
                                                      "follow_id required");
    if (!is_single_token(follow_id))
        co_return rmm_agent_api::build_rejected_reply(correlation_id, "VALIDATION_ERROR",
                                                      "follow_id must be a single subject token");

    rt::CancellationToken token;
    std::size_t count = 0;
    switch (registry->try_insert(follow_id, token, &count)) {
        case JournalTailRegistry::Admission::AlreadyRunning:
            co_return rmm_agent_api::build_rejected_reply(
                correlation_id, "ALREADY_RUNNING", "tail with this follow_id already active");
        case JournalTailRegistry::Admission::TooMany:
            co_return rmm_agent_api::build_rejected_reply(
                correlation_id, "TOO_MANY_TAILS",
                "agent already running " + std::to_string(count) + " tails (max " +
                    std::to_string(kMaxTails) + ")");
        case JournalTailRegistry::Admission::Admitted:
            break;
    }

    TailTask task;
    if (config->link) task.link = config->link->get();
    // Without a long-lived publisher: the command's, which lives as long as the command loop.
    if (!task.link)
        task.link = rmm_agent_api::LinkPublisher::borrowing(ctx.publisher, ctx.subjects);
    task.follow_id = follow_id;
    task.unit_name = cmd.unit_name;
    task.source_ref = std::string(rmm_base::text::trim(cmd.source_ref));
    task.priority_max = cmd.priority_max;
    task.source_kind = cmd.source_kind;
    task.token = token;
    task.registry = registry;
    task.correlation_id = correlation_id;
    task.config = std::move(config);
    (void)rt::spawn(ctx.executor, tail_task(std::move(task)));

    log::info(kTarget, "",
              {{"event", "nats.cmd.journal_tail.start"},
               {"follow_id", follow_id},
               {"unit", cmd.unit_name},
               {"priority_max", cmd.priority_max},
               {"source_kind", cmd.source_kind},
               {"source_ref", cmd.source_ref},
               {"correlation_id", correlation_id}});
    co_return rmm_agent_api::build_completed_reply_with_result(correlation_id, "");
}

rmm_protocol::CommandReply dispatch_journal_tail_stop(std::string_view correlation_id,
                                                      JournalTailRegistry& registry,
                                                      const std::string& follow_id) {
    auto token = registry.remove(follow_id);
    if (!token)
        return rmm_agent_api::build_rejected_reply(correlation_id, "NOT_FOUND",
                                                   "no active tail with that follow_id");
    token->cancel();
    log::info(kTarget, "",
              {{"event", "nats.cmd.journal_tail.stop"},
               {"follow_id", follow_id},
               {"correlation_id", correlation_id}});
    return rmm_agent_api::build_completed_reply_with_result(correlation_id, "");
}

std::shared_ptr<JournalTailRegistry> register_handlers(rmm_agent_api::HandlerRegistry& registry,
                                                       JournalTailConfig config) {
    auto tails = std::make_shared<JournalTailRegistry>();
    auto shared_config = std::make_shared<const JournalTailConfig>(std::move(config));
    registry.on<rmm_protocol::JournalTailStartCommand>(
        [tails, shared_config](rmm_agent_api::CommandContext& ctx,
                               const rmm_protocol::JournalTailStartCommand& cmd)
            -> asio::awaitable<rmm_protocol::CommandReply> {
            auto op = dispatch_journal_tail_start(ctx, cmd, tails, shared_config);
            auto reply = co_await std::move(op);
            co_return reply;
        });
    registry.on<rmm_protocol::JournalTailStopCommand>(
        [tails](rmm_agent_api::CommandContext& ctx, const rmm_protocol::JournalTailStopCommand& cmd)
            -> asio::awaitable<rmm_protocol::CommandReply> {
            co_return dispatch_journal_tail_stop(ctx.correlation_id(), *tails, cmd.follow_id);
        });
    return tails;
}

}  // namespace rmm_journal_tail
