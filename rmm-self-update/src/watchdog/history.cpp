#include "rmm_self_update/watchdog/history.hpp"

#include <rmm_base/fs.hpp>
#include <rmm_base/io_error.hpp>
#include <rmm_base/json.hpp>
#include <rmm_base/text.hpp>
#include <rmm_base/time.hpp>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <system_error>

namespace rmm_self_update::watchdog {

namespace history {

namespace {

// Read whole, whatever their size.
constexpr std::size_t kMaxFile = std::numeric_limits<std::size_t>::max();

WatchdogIoError os_error(int code) {
    return {code, rmm_base::io_error_text(code)};
}
WatchdogIoError invalid(std::string message) {
    return {EINVAL, std::move(message)};
}

rmm_base::json::OrderedJson to_json(const RollbackHistoryEntry& e) {
    rmm_base::json::OrderedJson j = rmm_base::json::OrderedJson::object();
    j["rolled_back_at"] = e.rolled_back_at;
    j["reason"] = e.reason;
    j["result"] = e.result;
    j["previous_version"] = e.previous_version;
    j["new_version"] = e.new_version;
    if (e.installed_at) {
        j["installed_at"] = *e.installed_at;
    } else {
        j["installed_at"] = nullptr;
    }
    return j;
}

tl::expected<RollbackHistoryEntry, std::string> entry_from_json(const rmm_base::json::Json& j) {
    if (!j.is_object())
        return tl::unexpected(std::string("invalid type: expected struct RollbackHistoryEntry"));
    RollbackHistoryEntry e;
    for (const auto& [name, field] :
         {std::pair{"rolled_back_at", &e.rolled_back_at}, std::pair{"reason", &e.reason},
          std::pair{"result", &e.result}, std::pair{"previous_version", &e.previous_version},
          std::pair{"new_version", &e.new_version}}) {
        auto it = j.find(name);
        if (it == j.end()) return tl::unexpected(std::string("missing field `") + name + "`");
        if (!it->is_string())
            return tl::unexpected(std::string("invalid type for `") + name +
                                  "`: expected a string");
        *field = it->get<std::string>();
    }
    if (auto it = j.find("installed_at"); it != j.end() && !it->is_null()) {
        if (!it->is_string())
            return tl::unexpected(
                std::string("invalid type for `installed_at`: expected a string"));
        e.installed_at = it->get<std::string>();
    }
    return e;
}

tl::expected<RollbackHistoryEntry, std::string> parse_entry(std::string_view text) {
    auto doc = rmm_base::json::parse_strict(text);
    if (!doc) return tl::unexpected(doc.error().to_string());
    return entry_from_json(*doc);
}

bool only_whitespace(std::string_view s) {
    return rmm_base::text::trim(s).empty();
}

// Whether the metadata of `path` can be read, links followed.
bool has_metadata(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Puts the handed-over log back in the log's place when no fresh log has appeared there
// since; true when it did.
bool give_back(const std::filesystem::path& merging, const std::filesystem::path& log) {
    return ::renameat2(AT_FDCWD, merging.c_str(), AT_FDCWD, log.c_str(), RENAME_NOREPLACE) == 0;
}

}  // namespace

std::string serialize(const std::vector<RollbackHistoryEntry>& entries) {
    rmm_base::json::OrderedJson arr = rmm_base::json::OrderedJson::array();
    for (const auto& e : entries) arr.push_back(to_json(e));
    return rmm_base::json::dump(arr, 2);
}

tl::expected<std::vector<RollbackHistoryEntry>, WatchdogIoError> HistoryStore::entries() const {
    const auto path = dir_ / kHistoryFile;
    // A path whose metadata cannot be read (absent, a dangling link, a loop of links, a
    // directory on the way that cannot be searched) holds no history.
    if (!has_metadata(path)) return std::vector<RollbackHistoryEntry>{};
    auto text = rmm_base::fs::read_file(path, kMaxFile);
    if (!text) return tl::unexpected(WatchdogIoError{text.error().code, text.error().message()});
    if (text->empty()) return std::vector<RollbackHistoryEntry>{};
    auto doc = rmm_base::json::parse_strict(*text);
    if (!doc) return tl::unexpected(invalid("history parse: " + doc.error().to_string()));
    if (!doc->is_array())
        return tl::unexpected(invalid("history parse: invalid type: expected a sequence"));
    std::vector<RollbackHistoryEntry> out;
    out.reserve(doc->size());
    for (const auto& item : *doc) {
        auto e = entry_from_json(item);
        if (!e) return tl::unexpected(invalid("history parse: " + e.error()));
        out.push_back(std::move(*e));
    }
    return out;
}

tl::expected<void, HistoryStore::MergeFault> HistoryStore::merge_file(
    const std::filesystem::path& log) const {
    const auto io = [](WatchdogIoError e) { return tl::unexpected(MergeFault{std::move(e), {}}); };
    auto text = rmm_base::fs::read_file(log, kMaxFile);
    if (!text) return io(WatchdogIoError{text.error().code, text.error().message()});
    if (!rmm_base::text::is_utf8(*text)) return io(invalid("stream did not contain valid UTF-8"));

    std::vector<RollbackHistoryEntry> fresh;
    if (!only_whitespace(*text)) {
        std::size_t line_no = 0;
        std::size_t pos = 0;
        const std::string_view all(*text);
        while (pos <= all.size()) {
            auto nl = all.find('\n', pos);
            auto line =
                all.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
            ++line_no;
            auto trimmed = rmm_base::text::trim(line);
            if (!trimmed.empty()) {
                auto e = parse_entry(trimmed);
                if (!e) {
                    return tl::unexpected(MergeFault{invalid(std::move(e.error())), line_no});
                }
                fresh.push_back(std::move(*e));
            }
            if (nl == std::string_view::npos) break;
            pos = nl + 1;
        }
        auto existing = entries();
        if (!existing) return io(existing.error());
        existing->insert(existing->end(), fresh.begin(), fresh.end());
        rmm_base::fs::AtomicWriteOptions opts;
        opts.mode = rmm_base::fs::plain_create_mode();
        opts.temp_name = rmm_base::fs::TempName::ReplaceExtension;
        // As a plain write then rename would: a rename that fails leaves the temporary file.
        opts.keep_temp_after_failed_rename = true;
        auto w = rmm_base::fs::write_atomic(dir_ / kHistoryFile, serialize(*existing), opts);
        if (!w) return io(WatchdogIoError{w.error().code, w.error().message()});
    }
    std::error_code ec;
    std::filesystem::remove(log, ec);
    if (ec && ec.value() != ENOENT) return io(os_error(ec.value()));
    return {};
}

tl::expected<void, WatchdogIoError> HistoryStore::reconcile_from_log() const {
    const auto log = dir_ / kLogFile;
    const auto merging = dir_ / kMergingFile;
    // Merges the handed-over log. On failure it goes back to the log's place, as it was,
    // unless a fresh log has appeared there meanwhile; a bad line is named in the file it
    // is then in.
    const auto merge = [&]() -> tl::expected<void, WatchdogIoError> {
        auto r = merge_file(merging);
        if (r) return {};
        MergeFault fault = std::move(r.error());
        const bool back = give_back(merging, log);
        if (fault.line) {
            fault.error.message = (back ? kLogFile : kMergingFile) + std::string(" line ") +
                                  std::to_string(*fault.line) + ": " + fault.error.message;
        }
        return tl::unexpected(std::move(fault.error));
    };
    // A hand-over left by an interrupted merge goes first.
    if (has_metadata(merging)) {
        auto r = merge();
        if (!r) return r;
    }
    if (!has_metadata(log)) return {};
    if (::rename(log.c_str(), merging.c_str()) != 0) return tl::unexpected(os_error(errno));
    return merge();
}

tl::expected<bool, WatchdogIoError> HistoryStore::is_circuit_breaker_tripped_for_now(
    const std::string& now_rfc3339) const {
    auto now = rmm_base::time::parse_rfc3339(now_rfc3339);
    if (!now) return tl::unexpected(invalid("now parse: input is not a valid RFC 3339 date-time"));
    const auto window_start = *now - std::chrono::seconds(kCircuitWindowSeconds);
    auto list = entries();
    if (!list) return tl::unexpected(list.error());
    std::size_t count = 0;
    for (const auto& e : *list) {
        auto at = rmm_base::time::parse_rfc3339(e.rolled_back_at);
        if (!at) continue;
        if (*at < window_start || *at > *now) continue;
        if (e.result != "success") continue;
        ++count;
    }
    return count >= kCircuitThreshold;
}

}  // namespace history

namespace frozen {

tl::expected<FrozenState, WatchdogIoError> FrozenState::from_history(
    const history::HistoryStore& store, const std::string& now_rfc3339) {
    auto tripped = store.is_circuit_breaker_tripped_for_now(now_rfc3339);
    if (!tripped) return tl::unexpected(tripped.error());
    if (*tripped) return FrozenState{true, std::string("rollback_circuit_breaker")};
    return FrozenState{};
}

}  // namespace frozen

}  // namespace rmm_self_update::watchdog
