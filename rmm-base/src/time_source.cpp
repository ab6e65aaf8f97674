#include "rmm_base/time_source.hpp"

namespace rmm_base {

namespace {
class SystemTime final : public TimeSource {
  public:
    [[nodiscard]] TimePoint now() const override { return std::chrono::system_clock::now(); }
    [[nodiscard]] MonoTime monotonic() const override { return std::chrono::steady_clock::now(); }
};
}  // namespace

std::int64_t TimeSource::unix_seconds() const {
    return std::chrono::floor<std::chrono::seconds>(now().time_since_epoch()).count();
}

const TimeSource& system_time() {
    static const SystemTime clock;
    return clock;
}

}  // namespace rmm_base
