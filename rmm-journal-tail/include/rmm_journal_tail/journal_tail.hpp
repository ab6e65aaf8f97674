// Live log tails streamed to the control plane. A start command runs one tail of one source
// (the journal, an allow-listed log file, or a running container) as a task of its own;
// every line becomes one journal-line event on "…event.journal_line.{follow_id}". A stop
// command ends a tail early; at most three run at once; each ends after its lifetime.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <rmm_agent_api/link.hpp>
#include <rmm_agent_api/registry.hpp>
#include <rmm_agent_api/time_source.hpp>
#include <rmm_base/log_budget.hpp>
#include <rmm_base/rt/sync.hpp>
#include <rmm_protocol/commands.hpp>
#include <rmm_protocol/events.hpp>

namespace rmm_journal_tail {

// The target of the tails' log records.
inline constexpr std::string_view kLogTarget = "rmm_journal_tail";

// Tails that may run at once.
inline constexpr std::size_t kMaxTails = 3;
// Lines of backlog every tail starts with.
inline constexpr int kBacklogLines = 100;
// The payload limit assumed while the link reports none (the link's own default).
inline constexpr std::int64_t kDefaultPayloadLimit = 1024 * 1024;
// The smallest payload limit a tail cuts its lines for. Under a link that takes less, a long
// line still goes out in events of about this size (which the link refuses, each logged),
// never in thousands of crumbs of a character or two.
inline constexpr std::int64_t kMinCutPayload = 1024;
// A journal JSON line longer than this is dropped.
inline constexpr std::size_t kJournalLineCap = 1024 * 1024;
// The source kinds of the start command; any other value is the journal.
inline constexpr std::int32_t kSourceFile = 2;
inline constexpr std::int32_t kSourceDocker = 3;

// The running tails: follow id → the cancellation token of its task. One plain mutex, held
// only around a lookup, insert or removal.
class JournalTailRegistry {
  public:
    enum class Admission { Admitted, AlreadyRunning, TooMany };

    // Registers `token` under `follow_id`: refused when the id is already registered (tested
    // first) or when kMaxTails tails are. `count` receives the number of entries seen.
    Admission try_insert(const std::string& follow_id, const rmm_base::rt::CancellationToken& token,
                         std::size_t* count = nullptr);
    // Removes the entry and gives its token; none when the id is not registered.
    std::optional<rmm_base::rt::CancellationToken> remove(const std::string& follow_id);
    // Removes the entry only while it holds `token` (a tail's own clean-up: a tail stopped and
    // started again under the same id keeps its new entry). True when it was removed.
    bool remove_own(const std::string& follow_id, const rmm_base::rt::CancellationToken& token);
    [[nodiscard]] std::size_t size() const;
    [[nodiscard]] bool contains(const std::string& follow_id) const;

  private:
    mutable std::mutex mu_;
    std::map<std::string, rmm_base::rt::CancellationToken> tails_;
};

// What the tails need to know of their sources. An unset lookup finds nothing: no file is
// allow-listed, no container reference is valid, no container runs.
struct LogSourceLookups {
    // The path of an allow-listed file id, and its display label; none when the id is not
    // on the allow-list.
    std::function<std::optional<std::string_view>(std::string_view id)> allowlist_path;
    std::function<std::optional<std::string_view>(std::string_view id)> allowlist_label;
    // Whether a container reference is well formed (checked before any listing).
    std::function<bool(std::string_view ref)> valid_container_ref;
    // Whether a running container has the reference as its id or its name. Blocking: it
    // runs on the blocking pool.
    std::function<bool(std::string_view ref)> container_running;
};

struct JournalTailConfig {
    // Where the link's publisher for the tail tasks is found (they outlive the command); none,
    // or an empty slot: the command context's publisher.
    std::shared_ptr<rmm_agent_api::LinkSlot> link;
    // How long a tail runs at most, counted from the start of its child.
    std::chrono::steady_clock::duration lifetime = std::chrono::seconds(600);
    // The file and container sources, filled by the wiring from the host readers.
    LogSourceLookups sources;
    // The clock of plain lines' timestamps (wall) and of the lifetime cap (monotonic).
    const rmm_agent_api::TimeSource* time = &rmm_agent_api::system_time();
    // The bound on the records of refused publications, one for every tail started under this
    // configuration (and its copies): each configuration brings its own, so the tails of one
    // owner share it and another owner's tails do not touch it. Never null.
    std::shared_ptr<rmm_base::log::RecordBudget> publish_records =
        std::make_shared<rmm_base::log::RecordBudget>(std::string(kLogTarget));
};

// What one tail task holds.
struct TailTask {
    std::shared_ptr<const rmm_agent_api::LinkPublisher> link;
    std::string follow_id;   // trimmed
    std::string unit_name;   // as received
    std::string source_ref;  // trimmed
    std::uint32_t priority_max = 0;
    std::int32_t source_kind = 0;
    rmm_base::rt::CancellationToken token;
    std::shared_ptr<JournalTailRegistry> registry;
    std::string correlation_id;
    std::shared_ptr<const JournalTailConfig> config;
};

// The journal's arguments: backlog, then "-u" when `unit_name` is not blank, then "-p" for a
// priority bound of 1 to 7.
std::vector<std::string> journal_args(const std::string& unit_name, std::uint32_t priority_max);

// One line of the journal's JSON output as an event; none when it is not JSON or has no
// usable "MESSAGE". Without a usable entry time it is stamped now on `time` (whole seconds).
std::optional<rmm_protocol::JournalLineEvent> parse_journal_json(
    std::string_view line, std::string_view follow_id,
    const rmm_agent_api::TimeSource& time = rmm_agent_api::system_time());

// The largest message, in bytes, that one plain event of this tail carries within the
// link's payload limit `max_payload` (kDefaultPayloadLimit when it is not positive, and
// kMinCutPayload at least): the limit less the envelope, taken at its largest. At least 4
// (one character).
std::size_t plain_message_room(const rmm_agent_api::LinkPublisher& link, std::string_view follow_id,
                               std::string_view label, std::int64_t max_payload);

// Publishes one line on "…event.journal_line.{follow_id}" (invalid UTF-8 replaced by U+FFFD
// first): through parse_journal_json when `journal_json`, else as the plain text under
// `label`. A line is one event; only a message one event cannot carry within the link's
// payload limit (kMinCutPayload at least) goes out as several, cut between characters, each
// as large as that limit allows. A failed publish is logged and that event lost; the records
// of failed publishes go through `records` (a tail's is its configuration's, shared by the
// tails under it): a few a minute, then one "log.suppressed" record with the count left out
// (told when the next one passes after the minute, or when a tail ends).
boost::asio::awaitable<void> publish_tail_line(
    const rmm_agent_api::LinkPublisher& link, std::string follow_id, std::string line,
    std::string label, bool journal_json, rmm_base::log::RecordBudget& records,
    const rmm_agent_api::TimeSource* time = &rmm_agent_api::system_time());

// The tail proper: the source's command, the child, the read loop; the child is killed and
// reaped before it returns. The registry entry is not touched.
boost::asio::awaitable<void> run_journal_tail(const TailTask& task);

// The start command: validation, admission, the spawned tail task (run_journal_tail, then
// the clean-up of its own registry entry), the reply.
boost::asio::awaitable<rmm_protocol::CommandReply> dispatch_journal_tail_start(
    rmm_agent_api::CommandContext& ctx, const rmm_protocol::JournalTailStartCommand& cmd,
    std::shared_ptr<JournalTailRegistry> registry, std::shared_ptr<const JournalTailConfig> config);

// The stop command, with the follow id exactly as received.
rmm_protocol::CommandReply dispatch_journal_tail_stop(std::string_view correlation_id,
                                                      JournalTailRegistry& registry,
                                                      const std::string& follow_id);

// Registers the start and stop handlers (tags 904, 905) on one shared registry, which is
// returned.
std::shared_ptr<JournalTailRegistry> register_handlers(rmm_agent_api::HandlerRegistry& registry,
                                                       JournalTailConfig config);

}  // namespace rmm_journal_tail
