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
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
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
    using Storage =
        std::variant<std::string_view, std::string, std::int64_t, std::uint64_t, double, bool>;

    Value(const char* s) : v_(std::string_view(s ? s : "")) {}
    Value(std::string_view s) : v_(s) {}
    Value(const std::string& s) : v_(std::string_view(s)) {}
    Value(std::string&& s) : v_(std::move(s)) {}
    Value(const std::filesystem::path& p) : v_(p.string()) {}
    Value(bool b) : v_(b) {}
    template <std::signed_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>) Value(T i)
        : v_(static_cast<std::int64_t>(i)) {}
    template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>) Value(T u) : v_(static_cast<std::uint64_t>(u)) {}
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

// Installs the process-wide pipeline from VELTRANE_LOG, JOURNAL_STREAM and NO_COLOR; human
// lines are coloured only when standard output is a terminal.
// Called once per process before any record is emitted; a second call is fatal
// ("failed to set global default subscriber"). Records emitted before init are dropped.
void init();
// As init(), with `filter` (a filter string, as VELTRANE_LOG takes) in place of VELTRANE_LOG
// when it parses; true when it was used, false when the environment's filter was kept.
[[nodiscard]] bool init_with_filter(std::string_view filter);

// --- filter --------------------------------------------------------------------------------

// A parsed filter string: comma-separated directives, each a bare level name (all
// targets) or "target-prefix=level"; level names are trace, debug, info, warn, error and off
// (any letter case). The longest matching target prefix decides; a bare level matches every
// target. No matching directive (e.g. the empty filter string) means the record is dropped.
class Filter {
  public:
    // Strict: an unknown level, an empty target or level, a bare word that is not a level
    // or a second '=' make the filter string unparsable (the error text says why).
    [[nodiscard]] static tl::expected<Filter, std::string> parse(std::string_view spec);
    // One catch-all directive.
    static Filter only(Level level);

    bool allows(Level level, std::string_view target) const noexcept;
    // The most verbose level any directive lets pass; nullopt when nothing can pass.
    std::optional<Level> most_verbose() const noexcept;

  private:
    struct Directive {
        std::string target;          // empty = every target
        std::optional<Level> level;  // nullopt = off
    };
    std::vector<Directive> directives_;  // most specific first
};

// --- pipeline set-up with explicit inputs ---------------------------------------------------

// The inputs of the pipeline; init() fills them from the process environment.
struct Setup {
    std::optional<std::string> veltrane_log;    // raw bytes of VELTRANE_LOG; nullopt = unset
    std::optional<std::string> journal_stream;  // raw bytes of JOURNAL_STREAM
    std::optional<std::string> no_color;        // raw bytes of NO_COLOR
    // Receives every formatted line (ending in '\n'); empty = standard output.
    std::function<void(std::string_view line)> sink;
};

// Installs the pipeline from `setup`; false (and no change) when one is already installed.
bool try_init(Setup setup);

// Removes the installed pipeline so that another can be installed (the override counter
// keeps counting). For tests only; never called by the product.
void reset_for_tests();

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
