// De-duplication of commands by envelope id, with the recorded outcome of the first copy.
// Single owner (the command loop); no internal locking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "rmm_protocol/command_reply.hpp"

namespace rmm_protocol {

// What a replay of a command's reply needs (correlation id and timestamp are taken afresh).
struct RecordedOutcome {
    std::int32_t status = 0;
    bool retryable = false;
    std::string error_code;
    std::string error_message;
    std::string result_json;

    static RecordedOutcome from_reply(const CommandReply& reply);
    // The reply to a duplicate: the recorded status, flag and texts with the duplicate's
    // correlation id and the given time.
    CommandReply to_reply(std::string correlation_id, Timestamp at) const;

    friend bool operator==(const RecordedOutcome&, const RecordedOutcome&) = default;
};

namespace command_dedup {

inline constexpr std::size_t kCapacity = 8192;

struct Entry {
    std::int64_t expiry = 0;     // Unix seconds; live while now < expiry
    std::uint64_t sequence = 0;  // insertion order, from 1, never reused
    std::optional<RecordedOutcome> outcome;
};

}  // namespace command_dedup

class DedupCache {
  public:
    DedupCache() = default;

    // True when the command is to be handled (first sighting or an empty id), false for a
    // duplicate of a live entry. Purges expired entries first; evicts the oldest entry when
    // the cache grows past kCapacity.
    bool try_mark_seen(std::string_view id, std::int64_t expiry, std::int64_t now);

    // Replaces the outcome of a present id with the reply's; nothing for an absent id.
    void record_outcome(std::string_view id, const CommandReply& reply);

    // The recorded outcome, or nullptr. Valid until the cache is next changed.
    const RecordedOutcome* try_get_outcome(std::string_view id) const;

    std::size_t size() const noexcept { return entries_.size(); }
    // The entry of an id, or nullptr (for inspection).
    const command_dedup::Entry* find(std::string_view id) const;

  private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept {
            return std::hash<std::string_view>{}(s);
        }
    };
    std::unordered_map<std::string, command_dedup::Entry, Hash, std::equal_to<>> entries_;
    std::uint64_t counter_ = 0;
};

}  // namespace rmm_protocol
