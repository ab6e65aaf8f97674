#include <array>
#include <chrono>
#include <cstdint>
#include <limits>

#include <rmm_base/json.hpp>
#include <rmm_base/text.hpp>

#include "rmm_journal_tail/journal_tail.hpp"

namespace rmm_journal_tail {

namespace {

constexpr std::array<std::string_view, 8> kPriorityNames = {"emerg",   "alert",  "crit", "err",
                                                            "warning", "notice", "info", "debug"};

std::string priority_name(const rmm_base::json::Json* v) {
    std::optional<std::int32_t> n;
    if (v != nullptr) {
        if (v->is_number_integer()) {
            if (auto i = rmm_base::json::get_int<std::int32_t>(*v)) n = *i;
        } else if (v->is_string()) {
            const auto& s = v->get_ref<const std::string&>();
            n = rmm_base::text::parse_int<std::int32_t>(s, {.allow_plus = true});
        }
    }
    if (n && *n >= 0 && *n <= 7) return std::string(kPriorityNames[static_cast<std::size_t>(*n)]);
    return "info";
}

rmm_protocol::Timestamp entry_time(const rmm_base::json::Json* v) {
    if (v != nullptr && v->is_string()) {
        if (auto us = rmm_base::text::parse_int<std::uint64_t>(v->get_ref<const std::string&>(),
                                                               {.allow_plus = true})) {
            rmm_protocol::Timestamp t;
            t.seconds = static_cast<std::int64_t>(*us / 1'000'000);
            t.nanos = static_cast<std::int32_t>((*us % 1'000'000) * 1'000);
            return t;
        }
    }
    return rmm_protocol::Timestamp::now_whole_seconds();
}

const rmm_base::json::Json* member(const rmm_base::json::Json& doc, const char* key) {
    auto it = doc.find(key);
    return it == doc.end() ? nullptr : &*it;
}

}  // namespace

std::optional<rmm_protocol::JournalLineEvent> parse_journal_json(std::string_view line,
                                                                 std::string_view follow_id) {
    auto parsed = rmm_base::json::parse_bounded(line);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto& doc = *parsed;

    rmm_protocol::JournalLineEvent ev;
    const auto* message = member(doc, "MESSAGE");
    if (message == nullptr) return std::nullopt;
    if (message->is_string()) {
        ev.message = message->get<std::string>();
    } else if (message->is_array()) {
        std::string bytes;
        bytes.reserve(message->size());
        for (const auto& e : *message) {
            if (e.is_number_unsigned()) {
                bytes.push_back(static_cast<char>(e.get<std::uint64_t>() & 0xFF));
            } else if (e.is_number_integer() && e.get<std::int64_t>() >= 0) {
                bytes.push_back(
                    static_cast<char>(static_cast<std::uint64_t>(e.get<std::int64_t>()) & 0xFF));
            }
        }
        ev.message = rmm_base::text::to_utf8_lossy(bytes);
    } else {
        return std::nullopt;
    }

    if (const auto* unit = member(doc, "_SYSTEMD_UNIT"); unit != nullptr && unit->is_string()) {
        ev.unit = unit->get<std::string>();
    } else if (const auto* ident = member(doc, "SYSLOG_IDENTIFIER");
               ident != nullptr && ident->is_string()) {
        ev.unit = ident->get<std::string>();
    }
    ev.priority = priority_name(member(doc, "PRIORITY"));
    ev.timestamp = entry_time(member(doc, "__REALTIME_TIMESTAMP"));
    ev.follow_id = std::string(follow_id);
    return ev;
}

}  // namespace rmm_journal_tail
