// Per-key bounds on records that a source outside the agent triggers.
#include <rmm_base/log_budget.hpp>

#include <rmm_base/rt/select.hpp>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace rmm_base::log {

namespace {

// What one key left out, to be told.
struct LeftOut {
    std::string event;
    std::uint64_t count = 0;
    Level level = Level::Trace;
};

void tell(std::string_view target, const LeftOut& l) {
    log(l.level, target, "records left out",
        {{"event", kSuppressedEvent}, {"suppressed_event", l.event}, {"count", l.count}});
}

}  // namespace

struct RecordBudget::Impl {
    struct Key {
        TimeSource::MonoTime start;
        std::size_t passed = 0;
        std::uint64_t left_out = 0;
        Level level = Level::Trace;  // the most severe of those left out
    };

    std::string target;
    Limits limits;
    const TimeSource* clock;
    std::mutex mutex;
    std::map<std::string, Key, std::less<>> keys;
};

RecordBudget::RecordBudget(std::string target, Limits limits, const TimeSource& clock)
    : impl_(std::make_unique<Impl>()) {
    impl_->target = std::move(target);
    impl_->limits = limits;
    impl_->clock = &clock;
}

RecordBudget::~RecordBudget() {
    flush();
}

bool RecordBudget::admit(Level level, std::string_view event) {
    Impl& s = *impl_;
    if (!enabled(level, s.target)) return false;
    std::optional<LeftOut> told;
    bool pass = false;
    {
        std::lock_guard lock(s.mutex);
        const auto now = s.clock->monotonic();
        auto it = s.keys.find(event);
        if (it == s.keys.end()) it = s.keys.emplace(std::string(event), Impl::Key{now}).first;
        Impl::Key& k = it->second;
        if (now - k.start >= s.limits.window) {
            if (k.left_out > 0) told = LeftOut{it->first, k.left_out, k.level};
            k = Impl::Key{now};
        }
        if (k.passed < s.limits.records) {
            ++k.passed;
            pass = true;
        } else {
            ++k.left_out;
            k.level = std::max(k.level, level);
        }
    }
    if (told) tell(s.target, *told);
    return pass;
}

void RecordBudget::flush() {
    Impl& s = *impl_;
    std::vector<LeftOut> told;
    {
        std::lock_guard lock(s.mutex);
        for (auto& [event, k] : s.keys) {
            if (k.left_out == 0) continue;
            told.push_back(LeftOut{event, k.left_out, k.level});
            k.left_out = 0;
            k.level = Level::Trace;
        }
    }
    for (const LeftOut& l : told) tell(s.target, l);
}

void RecordBudget::flush_ended() {
    Impl& s = *impl_;
    std::vector<LeftOut> told;
    {
        std::lock_guard lock(s.mutex);
        const auto now = s.clock->monotonic();
        for (auto it = s.keys.begin(); it != s.keys.end();) {
            const Impl::Key& k = it->second;
            if (now - k.start < s.limits.window) {
                ++it;
                continue;
            }
            if (k.left_out > 0) told.push_back(LeftOut{it->first, k.left_out, k.level});
            it = s.keys.erase(it);
        }
    }
    for (const LeftOut& l : told) tell(s.target, l);
}

const RecordBudget::Limits& RecordBudget::limits() const noexcept {
    return impl_->limits;
}

boost::asio::awaitable<void> tell_left_out(std::shared_ptr<RecordBudget> budget,
                                           rt::CancellationToken token) {
    // A window shorter than a millisecond would make this a busy loop.
    const auto period =
        std::max<rt::Clock::duration>(budget->limits().window, std::chrono::milliseconds(1));
    for (;;) {
        const bool cancelled = co_await rt::sleep_or_cancelled(period, token);
        if (cancelled) break;
        budget->flush_ended();
    }
    budget->flush();
}

}  // namespace rmm_base::log
