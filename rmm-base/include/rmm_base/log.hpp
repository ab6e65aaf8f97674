// Structured, process-wide logging.
//
// Every record has a level, a target (the module path of the emitting code, e.g.
// "veltrane_agent_server::daemon"), an optional message (empty = none) and named fields.
// By convention nearly every record carries a field "event" holding a dotted lower-case
// name. Secrets are never passed as field values; log their length instead.
//
//   namespace log = rmm_base::log;
//   constexpr std::string_view kTarget = "veltrane_agent_server::daemon";
//   log::info(kTarget, "", {{"event", "daemon.start"}, {"version", "1.0.75"}});
//   log::warn(kTarget, "falling back", {{"event", "x.y"}, {"path", path}, {"count", n}});
#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace rmm_base::log {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name_upper(Level level) noexcept;

// One field value. Texts are borrowed (valid for the duration of the emit call) or owned.
class Value {
public:
    using Storage = std::variant<std::string_view, std::string, std::int64_t, std::uint64_t, double, bool>;

    Value(const char* s) : v_(std::string_view(s ? s : "")) {}
    Value(std::string_view s) : v_(s) {}
    Value(const std::string& s) : v_(std::string_view(s)) {}
    Value(std::string&& s) : v_(std::move(s)) {}
    Value(const std::filesystem::path& p) : v_(p.string()) {}
    Value(bool b) : v_(b) {}
    template <std::signed_integral T>
        requires(!std::same_as<T, bool> && !std::same_as<T, char>)
    Value(T i) : v_(static_cast<std::int64_t>(i)) {}
    template <std::unsigned_integral T>
        requires(!std::same_as<T, bool>)
    Value(T u) : v_(static_cast<std::uint64_t>(u)) {}
    template <std::floating_point T>
    Value(T d) : v_(static_cast<double>(d)) {}

    const Storage& storage() const noexcept { return v_; }
    // The value displayed as text (numbers in decimal, booleans as true/false).
    std::string to_text() const;

private:
    Storage v_;
};

struct Field {
    std::string_view name;
    Value value;
};

// True when a record of this level and target passes the active filter.
bool enabled(Level level, std::string_view target) noexcept;

// Formats and writes one record (after the filter check). Thread-safe.
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields);

inline void log(Level level, std::string_view target, std::string_view message,
                std::initializer_list<Field> fields = {}) {
    if (enabled(level, target)) emit(level, target, message, fields);
}
inline void trace(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
    log(Level::Trace, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
    log(Level::Debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
    log(Level::Info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
    log(Level::Warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
    log(Level::Error, target, message, fields);
}

// Installs the process-wide pipeline from VELTRANE_LOG, JOURNAL_STREAM and NO_COLOR.
// Called once per process before any record is emitted; a second call is fatal
// ("failed to set global default subscriber"). Records emitted before init are dropped.
void init();

// Flushes standard output (used before an immediate _exit).
void flush() noexcept;

// A captured record, for tests.
struct CapturedRecord {
    Level level;
    std::string target;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;  // values as text
    // The value of a field, if present.
    std::optional<std::string> field(std::string_view name) const;
    // Shortcut for field("event").value_or("").
    std::string event() const;
};

// While alive, every record that passes the filter (and, with `all_levels`, every record
// regardless of the filter) is also appended to an in-memory list. Not for production use.
class ScopedCapture {
public:
    explicit ScopedCapture(bool all_levels = true);
    ~ScopedCapture();
    ScopedCapture(const ScopedCapture&) = delete;
    ScopedCapture& operator=(const ScopedCapture&) = delete;

    std::vector<CapturedRecord> records() const;
    // Records whose "event" field equals `event`.
    std::vector<CapturedRecord> with_event(std::string_view event) const;
    bool has_event(std::string_view event) const { return !with_event(event).empty(); }
    void clear();

private:
    struct Impl;
    Impl* impl_;
};

}  // namespace rmm_base::log
