#!/usr/bin/env bash
# Checks that product code reads time only through the agent's TimeSource
# (rmm_base/time_source.hpp, named rmm_agent_api::TimeSource by the features): a direct read of
# a real clock in a component's include/ or src/ (or the executable's) fails the check, except
# in the files named below. Tests, benchmarks and the test kit are not checked.
# Files that may read real time, and why:
#   rmm-base/src/time_source.cpp        the system TimeSource itself
#   rmm-base/src/time.cpp               the kit's wall-clock reading the logger stamps with
#   rmm-base/src/log.cpp                the logger's record timestamps
#   rmm-base/src/rt_timer.cpp           the runtime's intervals: asio steady timers take a steady time point
#   rmm-base/include/rmm_base/rt/select.hpp  the runtime's wait_until over asio's steady timer
#   rmm-base/src/process.cpp            blocking waits on children: poll() timeouts on the kernel's clock
#   rmm-base/src/http.cpp               an exchange's deadline: asio's socket timers take a steady time point
#   rmm-base/src/fs.cpp                 seeds a temporary file name when the random source fails; no rule reads it
#   rmm-services-linux/src/client.cpp   sd-bus waits take their deadlines on CLOCK_MONOTONIC
# Usage: check-clock.sh [SOURCE_DIR]
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
cd "$root"

allowed=(
  rmm-base/src/time_source.cpp
  rmm-base/src/time.cpp
  rmm-base/src/log.cpp
  rmm-base/src/rt_timer.cpp
  rmm-base/include/rmm_base/rt/select.hpp
  rmm-base/src/process.cpp
  rmm-base/src/http.cpp
  rmm-base/src/fs.cpp
  rmm-services-linux/src/client.cpp
)

# What counts as a direct read: a standard clock's now() under any alias, the kit's wall-clock
# helper, and the C library's and the kernel's clock calls.
pattern='(\b(system_clock|steady_clock|high_resolution_clock|utc_clock|tai_clock|gps_clock|file_clock)::now\b|\b[A-Za-z_]*Clock::now\b|\btime::now\(|(\bstd|^|[^A-Za-z0-9_.>:])::time\(|\bstd::time\(|(^|[^A-Za-z0-9_.>:])time\((nullptr|NULL|0)\)|\bclock_gettime\b|\bgettimeofday\b|\btimespec_get\b|\bftime\()'

sources=()
for dir in rmm-*/ veltrane-agent-server/; do
  for sub in include src; do
    [ -d "$dir$sub" ] && sources+=("$dir$sub")
  done
done

is_allowed() {
  local f
  for f in "${allowed[@]}"; do [ "$1" = "$f" ] && return 0; done
  return 1
}

status=0
while IFS=: read -r file line text; do
  is_allowed "$file" && continue
  # Comments do not read the clock.
  stripped="${text%%//*}"
  printf '%s\n' "$stripped" | grep -qE "$pattern" || continue
  echo "clock: $file:$line reads the clock directly; read it through a TimeSource" >&2
  status=1
done < <(grep -rnE --include='*.hpp' --include='*.cpp' --include='*.h' "$pattern" "${sources[@]}")
if [ "$status" -eq 0 ]; then echo "clock: product code reads time only through a TimeSource"; fi
exit "$status"
