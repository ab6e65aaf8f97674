// Change snapshots: the engine's saved state before a change, one private file per change
// session ("{id}.snap", 0600, in a 0700 directory), beside the session's record
// ("{id}.session", 0600: engine, deadline, apply order, the change made and whether a save
// of the live rules has held it) while the session is pending.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <rmm_agent_api/time_source.hpp>
#include <rmm_common/firewall.hpp>
#include <tl/expected.hpp>

namespace rmm_firewall {

inline constexpr const char* kSnapshotDir = "/var/lib/veltrane-agent/firewall-snapshots";
inline constexpr std::size_t kSnapshotLimit = 102400;
inline constexpr std::int64_t kSnapshotMaxAgeSeconds = 86400;

// A rule as it stands in a listing, independent of its position: the id without its
// position part ("ipt:filter:INPUT", "nft:inet:filter:input", "ufw") and the rule's text
// without its number or handle.
struct RuleKey {
    std::string scope;
    std::string body;
    bool operator==(const RuleKey&) const = default;
};

// The change of a confirmed session, kept while a session applied before it is pending, so
// that the older session's restore can make it again ("{id}.confirmed", 0600).
struct ConfirmedChange {
    std::string session_id;
    std::uint64_t seq = 0;
    rmm_common::firewall::FirewallEngineKind engine{};
    std::string operation;  // "add", "delete" or "edit"
    std::optional<rmm_common::firewall::FirewallRule> rule;
    std::optional<std::string> rule_id;
    // The rule that `rule_id` named when the change was made (delete and edit of a
    // positional id); none when the id names the rule by its content.
    std::optional<RuleKey> target;
};

// A persisted pending session.
struct SessionRecord {
    std::string session_id;
    rmm_common::firewall::FirewallEngineKind engine{};
    std::int64_t deadline_unix = 0;  // when its timer runs out
    std::uint64_t seq = 0;           // apply order (0: written before sessions had one)
    // The change it made (what an older session's restore makes again); none in records
    // written before they carried it.
    std::optional<ConfirmedChange> change;
    // The live ruleset was saved (by a confirm) after this change was made, so the saved
    // rules hold it until they are saved again.
    bool saved_since = false;
};

class SnapshotStore {
  public:
    explicit SnapshotStore(std::filesystem::path dir = kSnapshotDir) : dir_(std::move(dir)) {}
    const std::filesystem::path& dir() const noexcept { return dir_; }

    // Errors are the platform's texts; an id that is not a canonical UUID is refused with
    // "firewall snapshot session_id must be a canonical UUID"; a snapshot over 102400 bytes
    // with "snapshot of {} bytes exceeds the 102400-byte limit". Every file of the directory
    // is read only when it is a regular file and no link (else "not a regular file", or the
    // platform's text for a link), without waiting, and up to 102400 bytes (else "larger
    // than 102400 bytes").
    [[nodiscard]] tl::expected<std::filesystem::path, std::string> write_snapshot(
        std::string_view session_id, std::string_view bytes) const;
    [[nodiscard]] tl::expected<std::string, std::string> read_snapshot(
        std::string_view session_id) const;
    // Replaces the snapshot of a session (a new file renamed over the old one).
    [[nodiscard]] tl::expected<void, std::string> replace_snapshot(std::string_view session_id,
                                                                   std::string_view bytes) const;
    // A missing file is success.
    [[nodiscard]] tl::expected<void, std::string> delete_snapshot(
        std::string_view session_id) const;
    // Removes entries more than a day old; a pending session's files, and the confirmed
    // changes while any session is pending, are spared. Ages are measured to `time`'s wall clock.
    [[nodiscard]] tl::expected<void, std::string> cleanup_expired(
        const rmm_agent_api::TimeSource* time = &rmm_agent_api::system_time()) const;

    [[nodiscard]] tl::expected<void, std::string> write_session(const SessionRecord& record) const;
    [[nodiscard]] tl::expected<void, std::string> delete_session(std::string_view session_id) const;
    // Every readable session record of the directory, in name order; a file that cannot be
    // read or is no record is passed over with the warning "firewall.session.record_skipped".
    // A deadline beyond the 64-bit range is read as the latest one.
    std::vector<SessionRecord> list_sessions() const;

    [[nodiscard]] tl::expected<void, std::string> write_confirmed(
        const ConfirmedChange& change) const;
    [[nodiscard]] tl::expected<void, std::string> delete_confirmed(
        std::string_view session_id) const;
    // Every readable confirmed change of the directory, in apply order (the others passed
    // over as the session records are).
    std::vector<ConfirmedChange> list_confirmed() const;

  private:
    std::filesystem::path dir_;
};

}  // namespace rmm_firewall
