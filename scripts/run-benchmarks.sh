#!/usr/bin/env bash
# Runs every benchmark binary of a build directory (daemon_bench watches the running
# daemon for 10 minutes; VAS_BENCH_DAEMON_MINUTES shortens it).
set -euo pipefail
build=${1:-build}
for b in "$build"/bench/*_bench; do
  [ -x "$b" ] || continue
  echo "== $b"
  "$b" --benchmark_min_time=0.2 "${@:2}"
done
