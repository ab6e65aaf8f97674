#include "rmm_ransomware_guard/detector.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>

#include <rmm_base/text.hpp>

namespace rmm_ransomware_guard {
namespace detector {

std::string_view kind_text(SignalKind kind) noexcept {
    switch (kind) {
        case SignalKind::HighEntropy:
            return "high_entropy";
        case SignalKind::MassExtensionChange:
            return "mass_extension_change";
        case SignalKind::Combined:
            return "combined";
        case SignalKind::GuardDisabled:
            return "guard_disabled";
        case SignalKind::GuardRearmed:
            return "guard_rearmed";
    }
    return "high_entropy";
}

std::string_view severity_text(SignalSeverity severity) noexcept {
    switch (severity) {
        case SignalSeverity::Low:
            return "low";
        case SignalSeverity::Medium:
            return "medium";
        case SignalSeverity::High:
            return "high";
        case SignalSeverity::Critical:
            return "critical";
    }
    return "low";
}

std::optional<double> head_entropy(std::string_view head) noexcept {
    if (head.empty()) return std::nullopt;
    std::array<std::size_t, 256> counts{};
    for (const char c : head) ++counts[static_cast<unsigned char>(c)];
    const double n = static_cast<double>(head.size());
    double sum = 0.0;
    for (const std::size_t c : counts) {
        if (c == 0) continue;
        const double p = static_cast<double>(c) / n;
        sum -= p * std::log2(p);
    }
    return sum;
}

std::optional<std::string> extension_of(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

std::string json_double(double value) {
    if (!std::isfinite(value)) return "null";
    std::array<char, 64> buf{};
    const auto res =
        std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed);
    std::string out(buf.data(), res.ptr);
    if (out.find('.') == std::string::npos) out += ".0";
    return out;
}

std::optional<Signal> Detector::evaluate(const FileMeta& meta) const {
    const bool high = meta.entropy.has_value() && *meta.entropy >= entropy_threshold_;
    const bool mass = meta.mass_change.has_value();
    Signal s;
    if (high && mass) {
        s.kind = SignalKind::Combined;
        s.severity = SignalSeverity::Critical;
    } else if (high) {
        s.kind = SignalKind::HighEntropy;
        s.severity = *meta.entropy >= critical_entropy_threshold_ ? SignalSeverity::High
                                                                  : SignalSeverity::Medium;
    } else if (mass) {
        s.kind = SignalKind::MassExtensionChange;
        s.severity = SignalSeverity::High;
    } else {
        return std::nullopt;
    }
    s.paths.push_back(meta.path);
    if (mass) {
        const auto& sample = meta.mass_change->paths;
        const std::size_t n = std::min<std::size_t>(sample.size(), 10);
        for (std::size_t i = 0; i < n; ++i) {
            if (std::find(s.paths.begin(), s.paths.end(), sample[i]) == s.paths.end())
                s.paths.push_back(sample[i]);
        }
    }
    s.entropy = meta.entropy.value_or(0.0);
    if (mass) {
        s.event_count = static_cast<std::uint32_t>(std::min<std::uint64_t>(
            meta.mass_change->total_events, std::numeric_limits<std::uint32_t>::max()));
    } else {
        s.event_count = 1;
    }
    std::string d = "{\"critical_entropy_threshold\":" + json_double(critical_entropy_threshold_);
    d += ",\"entropy\":" + (meta.entropy ? json_double(*meta.entropy) : std::string("null"));
    d += ",\"entropy_threshold\":" + json_double(entropy_threshold_);
    d += ",\"mass_change_extensions\":" +
         (mass ? std::to_string(meta.mass_change->distinct_extensions) : std::string("null"));
    d += ",\"mass_change_total_events\":" +
         (mass ? std::to_string(meta.mass_change->total_events) : std::string("null"));
    d += "}";
    s.detail = std::move(d);
    return s;
}

}  // namespace detector

namespace extension_tracker {
namespace {

// Valid UTF-8 to code points.
std::u32string decode_utf8(std::string_view s) {
    std::u32string out;
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        const std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        char32_t cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
        for (std::size_t k = 1; k < len && i + k < s.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out.push_back(cp);
        i += len;
    }
    return out;
}

void encode_utf8(char32_t cp, std::string& out) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// The Unicode lowercase mapping of valid UTF-8 text: the character tables of the C.UTF-8
// locale, with the two mappings that are not one character to one: U+0130 becomes "i"
// and a combining dot above, and a capital sigma that ends a word becomes the final sigma.
std::string to_lower_unicode(std::string_view text) {
    static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (utf8 == static_cast<locale_t>(0)) return rmm_base::text::to_lower_ascii(text);
    const std::u32string cps = decode_utf8(text);
    const auto letter = [](char32_t c) { return ::iswalpha_l(static_cast<wint_t>(c), utf8) != 0; };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < cps.size(); ++i) {
        const char32_t c = cps[i];
        if (c == 0x0130) {
            out += "i\u0307";
        } else if (c == 0x03A3 && i > 0 && letter(cps[i - 1]) &&
                   (i + 1 == cps.size() || !letter(cps[i + 1]))) {
            encode_utf8(0x03C2, out);
        } else {
            encode_utf8(static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), utf8)), out);
        }
    }
    return out;
}

}  // namespace

ExtensionTracker::ExtensionTracker(Clock::duration window, std::size_t threshold,
                                   std::size_t max_sample_paths, std::size_t max_events)
    : window_(window),
      threshold_(threshold),
      max_sample_paths_(max_sample_paths),
      max_events_(max_events) {}

void ExtensionTracker::expire(Clock::time_point now) {
    if (now.time_since_epoch() < Clock::duration::min() + window_) return;  // not representable
    const auto cutoff = now - window_;
    std::erase_if(events_, [&](const Record& r) { return r.time < cutoff; });
}

std::optional<MassExtensionChange> ExtensionTracker::record_at(const std::filesystem::path& path,
                                                               Clock::time_point now) {
    const auto ext = detector::extension_of(path);
    if (!ext || ext->empty() || !rmm_base::text::is_utf8(*ext)) {
        expire(now);
        return std::nullopt;
    }
    events_.push_back({now, path, to_lower_unicode(*ext)});
    expire(now);
    while (events_.size() > max_events_) events_.pop_front();
    std::set<std::string_view> distinct;
    for (const auto& r : events_) distinct.insert(r.extension);
    if (distinct.size() < threshold_) {
        fired_ = false;
        return std::nullopt;
    }
    if (fired_) return std::nullopt;
    fired_ = true;
    MassExtensionChange change;
    for (auto it = events_.rbegin();
         it != events_.rend() && change.paths.size() < max_sample_paths_; ++it)
        change.paths.push_back(it->path);
    change.distinct_extensions = distinct.size();
    change.total_events = events_.size();
    return change;
}

}  // namespace extension_tracker
}  // namespace rmm_ransomware_guard
