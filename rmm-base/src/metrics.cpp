#include <rmm_base/metrics.hpp>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

namespace rmm_base::metrics {

namespace {

using Key = std::pair<std::string, Labels>;

Key make_key(std::string_view name, Labels labels) {
    std::sort(labels.begin(), labels.end());
    return {std::string(name), std::move(labels)};
}

struct Store {
    std::map<Key, std::uint64_t> counters;
    std::map<Key, double> gauges;
};

std::mutex g_mutex;
Store* g_store = nullptr;  // guarded by g_mutex
std::atomic<bool> g_active{false};

template <typename F>
void update(std::string_view name, const Labels& labels, F&& f) {
    if (!g_active.load(std::memory_order_relaxed)) return;
    Key key = make_key(name, labels);
    std::lock_guard lock(g_mutex);
    if (g_store) f(*g_store, std::move(key));
}

}  // namespace

struct ScopedRecorder::Impl : Store {};

ScopedRecorder::ScopedRecorder() : impl_(new Impl) {
    std::lock_guard lock(g_mutex);
    g_store = impl_;
    g_active.store(true);
}

ScopedRecorder::~ScopedRecorder() {
    {
        std::lock_guard lock(g_mutex);
        if (g_store == impl_) {
            g_store = nullptr;
            g_active.store(false);
        }
    }
    delete impl_;
}

std::uint64_t ScopedRecorder::counter_value(std::string_view name, const Labels& labels) const {
    std::lock_guard lock(g_mutex);
    const auto it = impl_->counters.find(make_key(name, labels));
    return it == impl_->counters.end() ? 0 : it->second;
}

std::optional<double> ScopedRecorder::gauge_value(std::string_view name,
                                                  const Labels& labels) const {
    std::lock_guard lock(g_mutex);
    const auto it = impl_->gauges.find(make_key(name, labels));
    if (it == impl_->gauges.end()) return std::nullopt;
    return it->second;
}

void Counter::increment(std::uint64_t n) const {
    update(name_, labels_, [n](Store& s, Key key) { s.counters[std::move(key)] += n; });
}

void Gauge::set(double value) const {
    update(name_, labels_, [value](Store& s, Key key) { s.gauges[std::move(key)] = value; });
}

void Gauge::increment(double delta) const {
    update(name_, labels_, [delta](Store& s, Key key) { s.gauges[std::move(key)] += delta; });
}

void Gauge::decrement(double delta) const {
    update(name_, labels_, [delta](Store& s, Key key) { s.gauges[std::move(key)] -= delta; });
}

}  // namespace rmm_base::metrics
