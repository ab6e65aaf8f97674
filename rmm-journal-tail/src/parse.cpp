// The journal's JSON lines, read with an event parser that keeps only the five members an
// event needs (no document tree: one journal entry carries some thirty members).
#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <variant>

#include <nlohmann/json.hpp>

#include <rmm_base/json.hpp>
#include <rmm_base/text.hpp>

#include "rmm_journal_tail/journal_tail.hpp"

namespace rmm_journal_tail {

namespace {

using Json = nlohmann::json;

constexpr std::array<std::string_view, 8> kPriorityNames = {"emerg",   "alert",  "crit", "err",
                                                            "warning", "notice", "info", "debug"};

// One member's value as far as it matters: a string, a (signed) integer, a byte array
// (MESSAGE only), or anything else.
struct Other {};
struct Bytes {
    std::string bytes;
};
using Value = std::variant<std::monostate, Other, std::string, std::int64_t, std::uint64_t, Bytes>;

class EntrySax {
  public:
    enum Slot { kNone, kMessage, kPriority, kUnit, kIdentifier, kRealtime, kSlots };
    std::array<Value, kSlots> values;
    bool top_is_object = false;

    bool null() { return scalar(Other{}); }
    bool boolean(bool) { return scalar(Other{}); }
    bool number_integer(Json::number_integer_t v) {
        if (collecting_ && depth_ == 2) {
            if (v >= 0)
                std::get<Bytes>(values[kMessage]).bytes.push_back(static_cast<char>(v & 0xFF));
            return true;
        }
        return scalar(static_cast<std::int64_t>(v));
    }
    bool number_unsigned(Json::number_unsigned_t v) {
        if (collecting_ && depth_ == 2) {
            std::get<Bytes>(values[kMessage]).bytes.push_back(static_cast<char>(v & 0xFF));
            return true;
        }
        return scalar(static_cast<std::uint64_t>(v));
    }
    bool number_float(Json::number_float_t, const std::string&) { return scalar(Other{}); }
    bool string(std::string& s) { return scalar(std::move(s)); }
    bool binary(Json::binary_t&) { return scalar(Other{}); }
    bool key(std::string& k) {
        if (depth_ != 1) return true;
        slot_ = k == "MESSAGE"                ? kMessage
                : k == "PRIORITY"             ? kPriority
                : k == "_SYSTEMD_UNIT"        ? kUnit
                : k == "SYSLOG_IDENTIFIER"    ? kIdentifier
                : k == "__REALTIME_TIMESTAMP" ? kRealtime
                                              : kNone;
        return true;
    }
    bool start_object(std::size_t) {
        if (depth_ == 0) top_is_object = true;
        return open(false);
    }
    bool start_array(std::size_t) { return open(true); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return false;
    }

  private:
    bool scalar(Value v) {
        if (depth_ == 1 && slot_ != kNone) values[slot_] = std::move(v);
        return true;
    }
    bool open(bool array) {
        if (depth_ == 1 && slot_ != kNone) {
            if (array && slot_ == kMessage) {
                values[kMessage] = Bytes{};
                collecting_ = true;
            } else {
                values[slot_] = Other{};
            }
        }
        ++depth_;
        return depth_ <= rmm_base::json::kMaxDepth;
    }
    bool close() {
        --depth_;
        if (depth_ == 1) collecting_ = false;
        return true;
    }

    int depth_ = 0;
    Slot slot_ = kNone;
    bool collecting_ = false;
};

const std::string* as_string(const Value& v) {
    return std::get_if<std::string>(&v);
}

std::string priority_name(const Value& v) {
    std::optional<std::int64_t> n;
    if (const auto* i = std::get_if<std::int64_t>(&v)) {
        n = *i;
    } else if (const auto* u = std::get_if<std::uint64_t>(&v)) {
        if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) n = *u;
    } else if (const auto* s = as_string(v)) {
        if (auto parsed = rmm_base::text::parse_int<std::int32_t>(*s, {.allow_plus = true}))
            n = *parsed;
    }
    if (n && *n >= 0 && *n <= 7) return std::string(kPriorityNames[static_cast<std::size_t>(*n)]);
    return "info";
}

rmm_protocol::Timestamp entry_time(const Value& v, const rmm_agent_api::TimeSource& time) {
    if (const auto* s = as_string(v)) {
        if (auto us = rmm_base::text::parse_int<std::uint64_t>(*s, {.allow_plus = true})) {
            rmm_protocol::Timestamp t;
            t.seconds = static_cast<std::int64_t>(*us / 1'000'000);
            t.nanos = static_cast<std::int32_t>((*us % 1'000'000) * 1'000);
            return t;
        }
    }
    return rmm_protocol::Timestamp::now_whole_seconds(time);
}

}  // namespace

std::optional<rmm_protocol::JournalLineEvent> parse_journal_json(
    std::string_view line, std::string_view follow_id, const rmm_agent_api::TimeSource& time) {
    EntrySax sax;
    const bool parsed =
        Json::sax_parse(line.begin(), line.end(), &sax, nlohmann::detail::input_format_t::json,
                        /*strict=*/true, /*ignore_comments=*/false);
    if (!parsed || !sax.top_is_object) return std::nullopt;

    rmm_protocol::JournalLineEvent ev;
    const Value& message = sax.values[EntrySax::kMessage];
    if (const auto* s = as_string(message)) {
        ev.message = *s;
    } else if (const auto* b = std::get_if<Bytes>(&message)) {
        ev.message = rmm_base::text::to_utf8_lossy(b->bytes);
    } else {
        return std::nullopt;
    }
    if (const auto* unit = as_string(sax.values[EntrySax::kUnit])) {
        ev.unit = *unit;
    } else if (const auto* ident = as_string(sax.values[EntrySax::kIdentifier])) {
        ev.unit = *ident;
    }
    ev.priority = priority_name(sax.values[EntrySax::kPriority]);
    ev.timestamp = entry_time(sax.values[EntrySax::kRealtime], time);
    ev.follow_id = std::string(follow_id);
    return ev;
}

}  // namespace rmm_journal_tail
