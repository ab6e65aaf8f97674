#include "rmm_commandws/metrics.hpp"

#include <string>

#include <rmm_base/metrics.hpp>

namespace rmm_commandws::metrics {

void counter_inc(std::string_view name) {
    rmm_base::metrics::counter(name).increment();
}

void counter_inc_labeled(std::string_view name, std::string_view label_key,
                         std::string_view label_value) {
    rmm_base::metrics::counter(name, {{std::string(label_key), std::string(label_value)}})
        .increment();
}

void gauge_set(std::string_view name, double value) {
    rmm_base::metrics::gauge(name).set(value);
}

}  // namespace rmm_commandws::metrics
