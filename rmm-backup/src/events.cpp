#include "rmm_backup/dispatch.hpp"
#include "rmm_base/log.hpp"
#include "rmm_protocol/timestamp.hpp"

namespace rmm_backup {

namespace log = rmm_base::log;
constexpr std::string_view kEventsTarget = "rmm_backup::events";

boost::asio::awaitable<void> publish_event(const EventSink& sink,
                                           rmm_protocol::agent_event::Event payload,
                                           std::string kind) {
    if (!sink.link) {
        log::warn(kEventsTarget, "",
                  {{"event", "backup.event.publish_err"}, {"error", "link not connected"}});
        co_return;
    }
    rmm_protocol::AgentEvent ev = sink.link->envelope();
    ev.event = std::move(payload);
    auto op = sink.link->publish_event(kind, ev);
    auto sent = co_await std::move(op);
    if (!sent)
        log::warn(kEventsTarget, "",
                  {{"event", "backup.event.publish_err"}, {"error", sent.error().to_string()}});
}

boost::asio::awaitable<void> emit_status(const EventSink& sink, std::string job_id,
                                         std::int32_t status) {
    rmm_protocol::BackupStatusEvent ev;
    ev.job_id = std::move(job_id);
    ev.status = status;
    ev.timestamp = rmm_protocol::Timestamp::now(*sink.time);
    auto op = publish_event(sink, std::move(ev), "backup_status");
    co_await std::move(op);
}

boost::asio::awaitable<void> emit_failed(const EventSink& sink, std::string id, std::string code,
                                         std::string message) {
    rmm_protocol::BackupJobFailedEvent ev;
    ev.job_id = std::move(id);
    ev.timestamp = rmm_protocol::Timestamp::now(*sink.time);
    ev.error_code = std::move(code);
    ev.error_message = std::move(message);
    ev.retryable = true;
    auto op = publish_event(sink, std::move(ev), "backup_job_failed");
    co_await std::move(op);
}

std::vector<rmm_protocol::BackupFileListResultEvent> split_file_list(
    rmm_protocol::BackupFileListResultEvent event, const rmm_protocol::AgentEvent& envelope,
    std::int64_t max_payload) {
    auto encoded_size = [&](const rmm_protocol::BackupFileListResultEvent& e) {
        rmm_protocol::AgentEvent env = envelope;
        env.event = e;
        return static_cast<std::int64_t>(env.encode_to_vec().size());
    };
    std::vector<rmm_protocol::BackupFileListResultEvent> out;
    if (max_payload <= 0 || encoded_size(event) <= max_payload) {
        out.push_back(std::move(event));
        return out;
    }
    std::vector<rmm_protocol::BackupFileEntry> entries = std::move(event.entries);
    event.entries.clear();
    // Room left for entries: the payload limit less the event without entries, and a margin
    // for the length prefixes that grow with the list.
    const std::int64_t base = encoded_size(event) + 16;
    const std::int64_t budget = std::max<std::int64_t>(max_payload - base, 64);
    rmm_protocol::BackupFileListResultEvent chunk = event;
    std::int64_t used = 0;
    for (auto& e : entries) {
        // Each entry: its fields with their keys and lengths, plus its own key and length.
        const std::int64_t size =
            static_cast<std::int64_t>(e.path.size() + e.mtime.size() + e.node_type.size()) + 32;
        if (!chunk.entries.empty() && used + size > budget) {
            out.push_back(std::move(chunk));
            chunk = event;
            used = 0;
        }
        used += size;
        chunk.entries.push_back(std::move(e));
    }
    out.push_back(std::move(chunk));
    return out;
}

}  // namespace rmm_backup
