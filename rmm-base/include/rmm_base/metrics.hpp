// Counter and gauge facade. Names start with "veltrane_". Without a recorder the calls do
// nothing (the agent exports no metrics); tests install a ScopedRecorder to read values.
//
//   rmm_base::metrics::counter("veltrane_nats_commands_total", {{"kind", "ping"}}).increment();
//   rmm_base::metrics::gauge("veltrane_queue_depth").set(12);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rmm_base::metrics {

using Labels = std::vector<std::pair<std::string, std::string>>;

class Counter {
  public:
    Counter(std::string_view name, Labels labels) : name_(name), labels_(std::move(labels)) {}
    void increment(std::uint64_t n = 1) const;

  private:
    std::string name_;
    Labels labels_;
};

class Gauge {
  public:
    Gauge(std::string_view name, Labels labels) : name_(name), labels_(std::move(labels)) {}
    void set(double value) const;
    void increment(double delta = 1) const;
    void decrement(double delta = 1) const;

  private:
    std::string name_;
    Labels labels_;
};

inline Counter counter(std::string_view name, Labels labels = {}) {
    return Counter(name, std::move(labels));
}
inline Gauge gauge(std::string_view name, Labels labels = {}) {
    return Gauge(name, std::move(labels));
}

// While alive, records every counter and gauge update of the process. Label order does not
// matter when reading. Not for production use.
class ScopedRecorder {
  public:
    ScopedRecorder();
    ~ScopedRecorder();
    ScopedRecorder(const ScopedRecorder&) = delete;
    ScopedRecorder& operator=(const ScopedRecorder&) = delete;

    // Sum of the increments (0 when never incremented).
    std::uint64_t counter_value(std::string_view name, const Labels& labels = {}) const;
    // Last value; nullopt when never set.
    std::optional<double> gauge_value(std::string_view name, const Labels& labels = {}) const;

  private:
    struct Impl;
    Impl* impl_;
};

}  // namespace rmm_base::metrics
