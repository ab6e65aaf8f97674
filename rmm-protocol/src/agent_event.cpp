#include "rmm_protocol/agent_event.hpp"

#include <sys/utsname.h>

#include <utility>

#include <rmm_base/uuid.hpp>

#include "rmm_protocol/codec.hpp"

namespace rmm_protocol {

const std::string& host_architecture() {
    static const std::string arch = [] {
        struct utsname u {};
        if (::uname(&u) != 0) return std::string();
        return std::string(u.machine);
    }();
    return arch;
}

namespace agent_event {

std::uint32_t tag(const Event& event) noexcept {
    return EventOneOf::kMembers[event.index()].tag;
}

namespace {

// Subject suffixes by payload, in variant order; empty for kinds without publisher.
constexpr std::array<std::string_view, std::variant_size_v<Event>> kSuffixes = {
    "heartbeat.light",          // 100
    "heartbeat.full",           // 101
    "heartbeat.extended",       // 102
    "heartbeat.inventory",      // 103
    "telemetry",                // 200
    "update_status",            // 300
    "agent_connected",          // 301
    "",                         // 302
    "",                         // 400
    "terminal.output",          // 500
    "terminal.exit",            // 501
    "",                         // 502
    "patch_report",             // 600
    "",                         // 601
    "backup_status",            // 700
    "",                         // 701
    "backup_complete",          // 702
    "",                         // 703
    "backup_job_failed",        // 704
    "",                         // 705
    "backup_file_list_result",  // 706
    "backup_verify_result",     // 707
    "",                         // 800
    "journal_line",             // 900, followed by ".{follow_id}"
    "ransomware_signal",        // 901
    "fim_event",                // 902
    "firewall.reverted",        // 1000
    "",                         // 1100
    "",                         // 1101
    "compliance_report",        // 1800
    "compliance_progress",      // 1801
};

}  // namespace

std::optional<std::string> subject_suffix(const Event& event) {
    const std::string_view suffix = kSuffixes[event.index()];
    if (suffix.empty()) return std::nullopt;
    if (const auto* line = std::get_if<JournalLineEvent>(&event)) {
        std::string s(suffix);
        s += '.';
        s += line->follow_id;
        return s;
    }
    return std::string(suffix);
}

}  // namespace agent_event

ByteVec AgentEvent::encode_to_vec() const {
    return codec::encode(*this);
}

AgentEvent build_event_envelope(std::string_view tenant_id, std::string_view agent_id,
                                agent_event::TimestampPrecision precision) {
    AgentEvent e;
    e.event_id = rmm_base::uuid::v4();
    e.timestamp = precision == agent_event::TimestampPrecision::WholeSeconds
                      ? Timestamp::now_whole_seconds()
                      : Timestamp::now();
    e.schema_version = 1;
    e.tenant_id = std::string(tenant_id);
    e.agent_id = std::string(agent_id);
    return e;
}

UpdateStatusEvent make_update_status_event(std::string target_version, std::string_view status,
                                           std::string error_message) {
    UpdateStatusEvent e;
    e.target_version = std::move(target_version);
    e.error_message = std::move(error_message);
    struct Row {
        std::string_view text;
        std::int32_t state;
        std::uint32_t progress;
    };
    static constexpr std::array<Row, 6> kRows = {{{"downloading", 1, 25},
                                                  {"verifying", 2, 50},
                                                  {"installing", 3, 75},
                                                  {"restarting", 4, 0},
                                                  {"completed", 5, 100},
                                                  {"failed", 6, 0}}};
    for (const auto& row : kRows) {
        if (row.text == status) {
            e.state = row.state;
            e.progress_percent = row.progress;
        }
    }
    return e;
}

}  // namespace rmm_protocol
