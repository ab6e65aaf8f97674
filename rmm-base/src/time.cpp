#include <rmm_base/time.hpp>

#include <cstdio>

namespace rmm_base::time {

namespace {

bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) noexcept {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

}  // namespace

TimePoint now() noexcept {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(Clock::now());
}

std::int64_t unix_nanos(TimePoint tp) noexcept {
    return tp.time_since_epoch().count();
}

std::int64_t unix_seconds(TimePoint tp) noexcept {
    return std::chrono::floor<std::chrono::seconds>(tp.time_since_epoch()).count();
}

std::int64_t unix_millis(TimePoint tp) noexcept {
    return std::chrono::floor<std::chrono::milliseconds>(tp.time_since_epoch()).count();
}

std::string format_rfc3339_shortest(TimePoint tp, UtcSuffix suffix) {
    const auto nanos = subsec_nanos(tp);
    int digits = 9;
    if (nanos == 0) {
        digits = 0;
    } else if (nanos % 1'000'000 == 0) {
        digits = 3;
    } else if (nanos % 1'000 == 0) {
        digits = 6;
    }
    return format_rfc3339(tp, digits, suffix);
}

std::uint32_t subsec_nanos(TimePoint tp) noexcept {
    const auto d = tp.time_since_epoch();
    return static_cast<std::uint32_t>((d - std::chrono::floor<std::chrono::seconds>(d)).count());
}

TimePoint from_unix_seconds(std::int64_t seconds) noexcept {
    return TimePoint(std::chrono::seconds(seconds));
}

TimePoint from_unix_nanos(std::int64_t nanos) noexcept {
    return TimePoint(std::chrono::nanoseconds(nanos));
}

std::string format_rfc3339(TimePoint tp, int fraction_digits, UtcSuffix suffix) {
    using namespace std::chrono;
    const auto d = tp.time_since_epoch();
    const auto day_floor = floor<days>(d);
    const year_month_day ymd{sys_days(day_floor)};
    const auto in_day = d - day_floor;
    const auto secs = duration_cast<seconds>(in_day).count();
    const auto nanos = (in_day - seconds(secs)).count();
    char buf[64];
    int n =
        std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld",
                      static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                      static_cast<unsigned>(ymd.day()), static_cast<long long>(secs / 3600),
                      static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
    std::string out(buf, static_cast<std::size_t>(n));
    int digits_wanted = fraction_digits <= 0   ? 0
                        : fraction_digits <= 3 ? 3
                        : fraction_digits <= 6 ? 6
                                               : 9;
    if (digits_wanted > 0) {
        char frac[16];
        std::snprintf(frac, sizeof frac, "%09lld", static_cast<long long>(nanos));
        out += '.';
        out.append(frac, static_cast<std::size_t>(digits_wanted));
    }
    out += suffix == UtcSuffix::Z ? "Z" : "+00:00";
    return out;
}

std::optional<TimePoint> parse_rfc3339(std::string_view s) {
    using namespace std::chrono;
    int y, mo, d, h, mi, sec;
    if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) ||
        s[7] != '-' || !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') ||
        !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' ||
        !digits(s, 17, 2, sec))
        return std::nullopt;
    if (h > 23 || mi > 59 || sec > 59) return std::nullopt;
    if (y < 1678 || y > 2261) return std::nullopt;  // outside the nanosecond time point's range
    const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)),
                             day(static_cast<unsigned>(d))};
    if (!ymd.ok()) return std::nullopt;
    std::size_t pos = 19;
    std::int64_t nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        std::size_t count = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            if (count < 9) nanos = nanos * 10 + (s[pos] - '0');
            ++count;
            ++pos;
        }
        if (count == 0) return std::nullopt;
        for (std::size_t k = count; k < 9; ++k) nanos *= 10;
    }
    if (pos >= s.size()) return std::nullopt;
    int offset_minutes = 0;
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        int oh, om;
        if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
            !digits(s, pos + 4, 2, om))
            return std::nullopt;
        if (oh > 23 || om > 59) return std::nullopt;
        offset_minutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    const auto local = sys_days(ymd).time_since_epoch() + hours(h) + minutes(mi) + seconds(sec) +
                       nanoseconds(nanos);
    return TimePoint(duration_cast<nanoseconds>(local - minutes(offset_minutes)));
}

}  // namespace rmm_base::time
