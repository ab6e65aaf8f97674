// What the file-integrity watcher reports, and where it goes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace rmm_fim::sink {

enum class FimChangeKind { Created, Modified, Deleted };

// "created", "modified", "deleted"
std::string_view kind_text(FimChangeKind kind) noexcept;

struct FimEvent {
    FimChangeKind kind = FimChangeKind::Modified;
    std::filesystem::path path;
    std::optional<std::string> old_hash;  // the baseline digest; absent for Created
    std::optional<std::string> new_hash;  // the digest on disk; absent for Deleted
    std::uint64_t size = 0;               // 0 for Deleted and when it cannot be read
};

// Called in line by the watcher: an implementation must not block.
class FimEventSink {
  public:
    virtual ~FimEventSink() = default;
    virtual void emit(FimEvent event) = 0;
};

}  // namespace rmm_fim::sink
