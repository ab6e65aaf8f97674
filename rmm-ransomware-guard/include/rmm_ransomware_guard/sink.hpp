// Where the guard's signals go.
#pragma once

#include "rmm_ransomware_guard/detector.hpp"

namespace rmm_ransomware_guard::sink {

// Called in line by the watcher: an implementation must not block.
class SignalSink {
  public:
    virtual ~SignalSink() = default;
    virtual void emit(detector::Signal signal) = 0;
};

}  // namespace rmm_ransomware_guard::sink
