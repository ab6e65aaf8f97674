#include "rmm_protocol/command_dedup.hpp"

#include <utility>

namespace rmm_protocol {

RecordedOutcome RecordedOutcome::from_reply(const CommandReply& reply) {
    return RecordedOutcome{reply.status, reply.retryable, reply.error_code, reply.error_message,
                           reply.result_json};
}

CommandReply RecordedOutcome::to_reply(std::string correlation_id, Timestamp at) const {
    CommandReply r;
    r.correlation_id = std::move(correlation_id);
    r.status = status;
    r.timestamp = at;
    r.error_code = error_code;
    r.error_message = error_message;
    r.retryable = retryable;
    r.result_json = result_json;
    return r;
}

bool DedupCache::try_mark_seen(std::string_view id, std::int64_t expiry, std::int64_t now) {
    if (id.empty()) return true;

    std::erase_if(entries_, [now](const auto& kv) { return kv.second.expiry <= now; });

    if (const auto it = entries_.find(id); it != entries_.end() && now < it->second.expiry)
        return false;

    ++counter_;
    entries_.insert_or_assign(std::string(id),
                              command_dedup::Entry{expiry, counter_, std::nullopt});

    if (entries_.size() > command_dedup::kCapacity) {
        auto oldest = entries_.begin();
        for (auto it = entries_.begin(); it != entries_.end(); ++it)
            if (it->second.sequence < oldest->second.sequence) oldest = it;
        entries_.erase(oldest);
    }
    return true;
}

void DedupCache::record_outcome(std::string_view id, const CommandReply& reply) {
    if (entries_.empty()) return;
    const auto it = entries_.find(id);
    if (it == entries_.end()) return;
    it->second.outcome = RecordedOutcome::from_reply(reply);
}

const RecordedOutcome* DedupCache::try_get_outcome(std::string_view id) const {
    const auto it = entries_.find(id);
    if (it == entries_.end() || !it->second.outcome) return nullptr;
    return &*it->second.outcome;
}

const command_dedup::Entry* DedupCache::find(std::string_view id) const {
    const auto it = entries_.find(id);
    return it == entries_.end() ? nullptr : &it->second;
}

}  // namespace rmm_protocol
