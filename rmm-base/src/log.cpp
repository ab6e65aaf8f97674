// Process-wide structured logging: directive filter, JSON and human layouts, captures.
#include <rmm_base/json.hpp>
#include <rmm_base/log.hpp>
#include <rmm_base/text.hpp>
#include <rmm_base/time.hpp>

#include "log_internal.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

namespace rmm_base::log {

namespace {

constexpr int kNothing = 5;  // min-level value meaning "no record passes"

struct CaptureSink {
    bool all_levels = true;
    mutable std::mutex mutex;
    std::vector<CapturedRecord> records;
};

enum class Layout { Json, Human, HumanColour };

struct Pipeline {
    std::shared_mutex filter_mutex;
    Filter filter = Filter::only(Level::Info);
    std::atomic<int> min_level{kNothing};
    std::atomic<bool> installed{false};

    std::shared_mutex default_mutex;
    std::string default_text;

    std::mutex write_mutex;
    std::atomic<Layout> layout{Layout::Human};
    std::function<void(std::string_view)> sink;

    std::mutex capture_mutex;
    std::vector<CaptureSink*> captures;
    std::atomic<int> capture_all{0};
    std::atomic<int> capture_any{0};

    std::atomic<std::uint64_t> generation{0};
};

Pipeline& pipeline() {
    static Pipeline* p = new Pipeline;  // never destroyed: records may be emitted at exit
    return *p;
}

std::optional<std::optional<Level>> level_from_name(std::string_view name) {
    static constexpr std::pair<std::string_view, Level> names[] = {
        {"trace", Level::Trace}, {"debug", Level::Debug}, {"info", Level::Info},
        {"warn", Level::Warn},   {"error", Level::Error},
    };
    for (const auto& [n, l] : names)
        if (text::iequals_ascii(name, n)) return std::optional<Level>(l);
    if (text::iequals_ascii(name, "off")) return std::optional<Level>(std::nullopt);
    return std::nullopt;
}

void set_min_level(Pipeline& p, const Filter& f) {
    const auto v = f.most_verbose();
    p.min_level.store(v ? static_cast<int>(*v) : kNothing, std::memory_order_release);
}

void write_stdout(std::string_view line) {
    while (!line.empty()) {
        const ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        line.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string double_text(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
    char buf[32];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d);
    (void)ec;
    return std::string(buf, p);
}

void append_json_value(std::string& out, const Value& v) {
    struct Visitor {
        std::string& out;
        void operator()(std::string_view s) const { json::append_string(out, s); }
        void operator()(const std::string& s) const { json::append_string(out, s); }
        void operator()(std::int64_t i) const { out += std::to_string(i); }
        void operator()(std::uint64_t u) const { out += std::to_string(u); }
        void operator()(double d) const {
            if (!std::isfinite(d)) {
                out += "null";
                return;
            }
            out += double_text(d);
        }
        void operator()(bool b) const { out += b ? "true" : "false"; }
    };
    std::visit(Visitor{out}, v.storage());
}

std::string format_json(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields, const std::string& timestamp) {
    std::string out;
    out.reserve(128 + message.size());
    out += "{\"timestamp\":\"";
    out += timestamp;
    out += "\",\"level\":\"";
    out += level_name_upper(level);
    out += "\",\"fields\":{";
    bool first = true;
    if (!message.empty()) {
        out += "\"message\":";
        json::append_string(out, message);
        first = false;
    }
    for (const Field& f : fields) {
        if (!first) out += ',';
        first = false;
        json::append_string(out, f.name);
        out += ':';
        append_json_value(out, f.value);
    }
    out += "},\"target\":";
    json::append_string(out, target);
    out += "}\n";
    return out;
}

// Text kept on one line: control characters escaped, ill-formed UTF-8 replaced.
std::string one_line(std::string_view s) {
    bool plain = text::is_utf8(s);
    for (char c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) plain = false;
    if (plain) return std::string(s);
    std::string q = text::debug_quote(s);
    // debug_quote also escapes quotes and backslashes; undo only the surrounding quotes.
    return q.substr(1, q.size() - 2);
}

bool needs_quotes(std::string_view s) {
    if (s.empty() || !text::is_utf8(s)) return true;
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7F || c == '"' || c == '=' || c == '\\') return true;
    }
    return false;
}

std::string_view level_colour(Level level) {
    switch (level) {
        case Level::Trace:
            return "\x1b[35m";
        case Level::Debug:
            return "\x1b[34m";
        case Level::Info:
            return "\x1b[32m";
        case Level::Warn:
            return "\x1b[33m";
        case Level::Error:
            return "\x1b[31m";
    }
    return "";
}

std::string format_human(Level level, std::string_view target, std::string_view message,
                         std::initializer_list<Field> fields, const std::string& timestamp,
                         bool colour) {
    constexpr std::string_view kReset = "\x1b[0m";
    std::string out;
    out.reserve(128 + message.size());
    if (colour) out += "\x1b[2m";
    out += timestamp;
    if (colour) out += kReset;
    out += ' ';
    const std::string_view name = level_name_upper(level);
    if (colour) out += level_colour(level);
    out.append(5 - name.size(), ' ');
    out += name;
    if (colour) out += kReset;
    out += ' ';
    out += one_line(target);
    out += ':';
    if (!message.empty()) {
        out += ' ';
        out += one_line(message);
    }
    for (const Field& f : fields) {
        out += ' ';
        if (colour) out += "\x1b[3m";
        out += one_line(f.name);
        if (colour) out += kReset;
        out += '=';
        const auto& st = f.value.storage();
        if (const auto* sv = std::get_if<std::string_view>(&st)) {
            out += needs_quotes(*sv) ? text::debug_quote(*sv) : std::string(*sv);
        } else if (const auto* s = std::get_if<std::string>(&st)) {
            out += needs_quotes(*s) ? text::debug_quote(*s) : *s;
        } else {
            out += f.value.to_text();
        }
    }
    out += '\n';
    return out;
}

}  // namespace

// --- levels and values ---------------------------------------------------------------------

std::string_view level_name_upper(Level level) noexcept {
    switch (level) {
        case Level::Trace:
            return "TRACE";
        case Level::Debug:
            return "DEBUG";
        case Level::Info:
            return "INFO";
        case Level::Warn:
            return "WARN";
        case Level::Error:
            return "ERROR";
    }
    return "INFO";
}

std::string Value::to_text() const {
    struct V {
        std::string operator()(std::string_view s) const { return std::string(s); }
        std::string operator()(const std::string& s) const { return s; }
        std::string operator()(std::int64_t i) const { return std::to_string(i); }
        std::string operator()(std::uint64_t u) const { return std::to_string(u); }
        std::string operator()(double d) const { return double_text(d); }
        std::string operator()(bool b) const { return b ? "true" : "false"; }
    };
    return std::visit(V{}, v_);
}

// --- filter --------------------------------------------------------------------------------

tl::expected<Filter, std::string> Filter::parse(std::string_view spec) {
    Filter f;
    std::size_t pos = 0;
    while (pos <= spec.size()) {
        std::size_t comma = spec.find(',', pos);
        if (comma == std::string_view::npos) comma = spec.size();
        const std::string_view raw = spec.substr(pos, comma - pos);
        const std::string_view d = text::trim_ascii(raw);
        pos = comma + 1;
        if (d.empty()) continue;
        const auto eq = d.find('=');
        if (eq == std::string_view::npos) {
            const auto level = level_from_name(d);
            if (!level)
                return tl::unexpected("invalid filter directive `" + std::string(d) +
                                      "`: not a level name");
            f.directives_.push_back({std::string(), *level});
            continue;
        }
        const std::string_view target = d.substr(0, eq);
        const std::string_view level_text = d.substr(eq + 1);
        if (target.empty())
            return tl::unexpected("invalid filter directive `" + std::string(d) +
                                  "`: empty target");
        if (level_text.find('=') != std::string_view::npos)
            return tl::unexpected("invalid filter directive `" + std::string(d) +
                                  "`: more than one '='");
        for (char c : target) {
            const auto u = static_cast<unsigned char>(c);
            if (u <= 0x20 || u == 0x7F || c == '[' || c == ']' || c == '{' || c == '}' || c == '"')
                return tl::unexpected("invalid filter directive `" + std::string(d) +
                                      "`: invalid target");
        }
        const auto level = level_from_name(level_text);
        if (!level)
            return tl::unexpected("invalid filter directive `" + std::string(d) +
                                  "`: invalid level `" + std::string(level_text) + "`");
        f.directives_.push_back({std::string(target), *level});
    }
    // Most specific (longest target) first; among equals the later directive wins.
    std::stable_sort(
        f.directives_.begin(), f.directives_.end(),
        [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
    std::vector<Directive> unique;
    for (auto it = f.directives_.begin(); it != f.directives_.end();) {
        auto end = it;
        while (end != f.directives_.end() && end->target.size() == it->target.size()) ++end;
        // Within one length group keep the last directive per target.
        for (auto k = it; k != end; ++k) {
            bool later = false;
            for (auto m = k + 1; m != end; ++m)
                if (m->target == k->target) later = true;
            if (!later) unique.push_back(*k);
        }
        it = end;
    }
    f.directives_ = std::move(unique);
    return f;
}

Filter Filter::only(Level level) {
    Filter f;
    f.directives_.push_back({std::string(), level});
    return f;
}

bool Filter::allows(Level level, std::string_view target) const noexcept {
    for (const Directive& d : directives_) {
        if (target.substr(0, d.target.size()) != d.target) continue;
        return d.level && level >= *d.level;
    }
    return false;
}

std::optional<Level> Filter::most_verbose() const noexcept {
    std::optional<Level> best;
    for (const Directive& d : directives_)
        if (d.level && (!best || *d.level < *best)) best = d.level;
    return best;
}

// --- pipeline ------------------------------------------------------------------------------

bool enabled(Level level, std::string_view target) noexcept {
    Pipeline& p = pipeline();
    if (p.capture_all.load(std::memory_order_relaxed) > 0) return true;
    if (static_cast<int>(level) < p.min_level.load(std::memory_order_acquire)) return false;
    std::shared_lock lock(p.filter_mutex);
    return p.installed.load(std::memory_order_relaxed) && p.filter.allows(level, target);
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
    Pipeline& p = pipeline();
    bool passes = false;
    if (static_cast<int>(level) >= p.min_level.load(std::memory_order_acquire)) {
        std::shared_lock lock(p.filter_mutex);
        passes = p.installed.load(std::memory_order_relaxed) && p.filter.allows(level, target);
    }
    if (p.capture_any.load(std::memory_order_relaxed) > 0) {
        std::lock_guard lock(p.capture_mutex);
        for (CaptureSink* c : p.captures) {
            if (!passes && !c->all_levels) continue;
            CapturedRecord r{level, std::string(target), std::string(message), {}};
            r.fields.reserve(fields.size());
            for (const Field& f : fields)
                r.fields.emplace_back(std::string(f.name), f.value.to_text());
            std::lock_guard rl(c->mutex);
            c->records.push_back(std::move(r));
        }
    }
    if (!passes) return;
    const std::string ts = time::format_rfc3339(time::now(), 6, time::UtcSuffix::Z);
    const Layout layout = p.layout.load(std::memory_order_relaxed);
    const std::string line =
        layout == Layout::Json
            ? format_json(level, target, message, fields, ts)
            : format_human(level, target, message, fields, ts, layout == Layout::HumanColour);
    std::lock_guard lock(p.write_mutex);
    if (!p.installed.load(std::memory_order_relaxed)) return;
    if (p.sink) {
        p.sink(line);
    } else {
        write_stdout(line);
    }
}

bool try_init(Setup setup) {
    Pipeline& p = pipeline();
    // 1. The filter string: the variable as read, or "info" when unset or not UTF-8.
    std::string spec = "info";
    if (setup.veltrane_log && text::is_utf8(*setup.veltrane_log)) spec = *setup.veltrane_log;
    // 2. Strict parse; an unparsable one lets only error records pass.
    auto parsed = Filter::parse(spec);
    Filter filter = parsed ? std::move(*parsed) : Filter::only(Level::Error);
    // 5. Output format.
    Layout layout;
    if (setup.journal_stream && text::is_utf8(*setup.journal_stream)) {
        layout = Layout::Json;
    } else {
        const bool no_color =
            setup.no_color && !setup.no_color->empty() && text::is_utf8(*setup.no_color);
        layout = no_color ? Layout::Human : Layout::HumanColour;
    }
    std::scoped_lock lock(p.write_mutex, p.filter_mutex, p.default_mutex);
    // 7. Only one pipeline per process.
    if (p.installed.load()) return false;
    // 3. DEFAULT_FILTER.
    p.default_text = spec;
    // 4 and 6. The replaceable filter and the formatter.
    set_min_level(p, filter);
    p.filter = std::move(filter);
    p.layout.store(layout);
    p.sink = std::move(setup.sink);
    p.installed.store(true);
    return true;
}

namespace {
void init_from_env(const std::optional<std::string>& filter) {
    const auto read = [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (!v) return std::nullopt;
        return std::string(v);
    };
    Setup setup;
    setup.veltrane_log = filter ? filter : read("VELTRANE_LOG");
    setup.journal_stream = read("JOURNAL_STREAM");
    setup.no_color = read("NO_COLOR");
    if (!try_init(std::move(setup))) {
        static constexpr std::string_view msg = "failed to set global default subscriber\n";
        (void)!::write(STDERR_FILENO, msg.data(), msg.size());
        std::abort();
    }
}
}  // namespace

void init() {
    init_from_env(std::nullopt);
}

bool init_with_filter(std::string_view filter) {
    const bool usable = text::is_utf8(filter) && Filter::parse(filter).has_value();
    init_from_env(usable ? std::optional<std::string>(filter) : std::nullopt);
    return usable;
}

void reset_for_tests() {
    Pipeline& p = pipeline();
    std::scoped_lock lock(p.write_mutex, p.filter_mutex, p.default_mutex);
    p.installed.store(false);
    p.filter = Filter::only(Level::Info);
    p.min_level.store(kNothing);
    p.default_text.clear();
    p.sink = nullptr;
    p.layout.store(Layout::Human);
}

void flush() noexcept {
    std::fflush(stdout);
    Pipeline& p = pipeline();
    // Wait for a line being written by another thread.
    std::lock_guard lock(p.write_mutex);
}

// --- state shared with the runtime override -------------------------------------------------

namespace internal {

bool reload_ready() noexcept {
    return pipeline().installed.load();
}

bool replace_filter(Filter filter) {
    Pipeline& p = pipeline();
    std::unique_lock lock(p.filter_mutex);
    if (!p.installed.load()) return false;
    set_min_level(p, filter);
    p.filter = std::move(filter);
    return true;
}

std::string default_filter_text() {
    Pipeline& p = pipeline();
    std::shared_lock lock(p.default_mutex);
    return p.default_text;
}

std::atomic<std::uint64_t>& generation() noexcept {
    return pipeline().generation;
}

}  // namespace internal

// --- captures ------------------------------------------------------------------------------

std::optional<std::string> CapturedRecord::field(std::string_view name) const {
    for (const auto& [k, v] : fields)
        if (k == name) return v;
    return std::nullopt;
}

std::string CapturedRecord::event() const {
    return field("event").value_or("");
}

struct ScopedCapture::Impl : CaptureSink {};

ScopedCapture::ScopedCapture(bool all_levels) : impl_(new Impl) {
    impl_->all_levels = all_levels;
    Pipeline& p = pipeline();
    std::lock_guard lock(p.capture_mutex);
    p.captures.push_back(impl_);
    p.capture_any.fetch_add(1);
    if (all_levels) p.capture_all.fetch_add(1);
}

ScopedCapture::~ScopedCapture() {
    Pipeline& p = pipeline();
    {
        std::lock_guard lock(p.capture_mutex);
        std::erase(p.captures, static_cast<CaptureSink*>(impl_));
        p.capture_any.fetch_sub(1);
        if (impl_->all_levels) p.capture_all.fetch_sub(1);
    }
    delete impl_;
}

std::vector<CapturedRecord> ScopedCapture::records() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->records;
}

std::vector<CapturedRecord> ScopedCapture::with_event(std::string_view event) const {
    std::vector<CapturedRecord> out;
    for (auto& r : records())
        if (r.event() == event) out.push_back(std::move(r));
    return out;
}

void ScopedCapture::clear() {
    std::lock_guard lock(impl_->mutex);
    impl_->records.clear();
}

}  // namespace rmm_base::log
