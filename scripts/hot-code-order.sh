#!/usr/bin/env bash
# Writes veltrane-agent-server/hot-code.order, the list of the functions the idle daemon keeps
# running, which the daemon's link places side by side (cmake/HotCode.cmake).
#
# It builds the profile build (every basic block records its address: VELTRANE_HOT_CODE_PROFILE)
# in build-hot/, runs bench/footprint_bench there (the enrolled, connected daemon in private
# namespaces beside its peers, idle for VAS_HOT_CODE_MINUTES, 9 by default, after the start-up
# patch scan), and turns what the daemon ran into the list (scripts/hot-code-order.py). Needs
# root and what `scripts/install-deps.sh test` installs. Run it again when the idle daemon's
# code has changed much: a function missing from the list is only placed with the cold code.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${HOT_CODE_BUILD:-$root/build-hot}
cmake -S "$root" -B "$build" -G Ninja -DVELTRANE_HOT_CODE_PROFILE=ON -DVELTRANE_BUILD_TESTS=ON \
  -DVELTRANE_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target footprint_bench
rm -rf "$build/hot-code" && mkdir -p "$build/hot-code"
VAS_BENCH_FOOTPRINT_MINUTES=${VAS_HOT_CODE_MINUTES:-9} VAS_BENCH_FOOTPRINT_TRACE_SECONDS=0 \
  "$build/bench/footprint_bench"
# The daemon's profile: the one written by a copy of the daemon's binary.
profile=$(grep -l '^# exe .*/veltrane-agent-server$' "$build"/hot-code/hot-*.txt | xargs ls -S | head -1)
python3 "$root/scripts/hot-code-order.py" "$build/veltrane-agent-server/veltrane-agent-server" \
  "$profile" "$root/veltrane-agent-server/hot-code.order"
