// A bound on the records that a source outside the agent can have written. A peer that sends
// the same faulty frame over and over gets a few records of it per window, then one record
// telling how many were left out, instead of one record per frame.
//
//   auto records = std::make_shared<rmm_base::log::RecordBudget>("rmm_commandws::reader");
//   rt::spawn(ex, rmm_base::log::tell_left_out(records, token));   // tells once windows end
//   if (records->admit(log::Level::Warn, "commandws.reader.json_decode"))
//       log::warn(kTarget, "", {{"event", "commandws.reader.json_decode"}, ...});
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include <rmm_base/log.hpp>
#include <rmm_base/time_source.hpp>

namespace rmm_base::rt {
class CancellationToken;
}

namespace rmm_base::log {

// The event of the record that tells how many records of one kind were left out. Its fields:
// `suppressed_event` (the event of the records left out) and `count` (how many); its level is
// the most severe of theirs, its target the budget's.
inline constexpr std::string_view kSuppressedEvent = "log.suppressed";

// The bound of a RecordBudget.
struct RecordBudgetLimits {
    std::size_t records = 30;  // let through per key and window
    std::chrono::milliseconds window = std::chrono::minutes(1);
};

// Per key (a record's event name): the first `records` records of a window pass; the window
// starts with the first record of the key and lasts `window`. Records over the bound are
// counted instead, and told in one record of kSuppressedEvent: just before the first record
// of the key that passes after the window has ended, at `flush_ended()` once the window has
// ended, at `flush()`, or when the budget goes. A record that the log filter would drop
// neither passes nor counts. Thread-safe; the records are written outside its lock.
class RecordBudget {
  public:
    using Limits = RecordBudgetLimits;

    // `target`: the target of the records that tell what was left out.
    explicit RecordBudget(std::string target, Limits limits = {},
                          const TimeSource& clock = system_time());
    ~RecordBudget();  // flush()
    RecordBudget(const RecordBudget&) = delete;
    RecordBudget& operator=(const RecordBudget&) = delete;

    // Whether a record of `level` with the event `event` is to be written now; false also when
    // the log filter would drop it. Tells first what this key left out in its ended window.
    [[nodiscard]] bool admit(Level level, std::string_view event);
    // Tells, for every key, what was left out since it was last told (the windows go on).
    void flush();
    // Tells what was left out in every window that has ended, and ends those windows (the
    // next record of the key starts a new one). Windows still running are left alone.
    void flush_ended();
    [[nodiscard]] const Limits& limits() const noexcept;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Runs until `token` is cancelled: once a window (the budget's) tells what the budget left
// out in its ended windows (`flush_ended`), so that a count is told soon after its window
// even when no further record of the key comes; at the end tells all the rest (`flush`).
// Spawned beside the source whose records the budget bounds, on that source's token.
boost::asio::awaitable<void> tell_left_out(std::shared_ptr<RecordBudget> budget,
                                           rt::CancellationToken token);

}  // namespace rmm_base::log
