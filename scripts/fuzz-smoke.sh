#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a fixed number of executions, starting from its
# seed corpus (fuzz/corpus/<target>/, read only: new inputs go to a temporary directory).
# Usage: scripts/fuzz-smoke.sh [BUILD_DIR] [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-fuzz}
runs=${2:-20000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
found=0
for bin in "$build"/fuzz/*_fuzz; do
  [ -x "$bin" ] || continue
  found=1
  name=$(basename "$bin")
  seeds="fuzz/corpus/$name"
  mkdir -p "$work/$name"
  args=("-runs=$runs" "-max_len=65536" "-timeout=20" "-rss_limit_mb=2048" "$work/$name")
  [ -d "$seeds" ] && args+=("$seeds")
  if "$bin" "${args[@]}" >"$work/$name.log" 2>&1; then
    echo "fuzz-smoke: $name: $(grep -Eo 'Done [0-9]+ runs in [0-9]+ second\(s\)' "$work/$name.log" | tail -1)"
  else
    echo "fuzz-smoke: $name FAILED"
    tail -n 40 "$work/$name.log"
    status=1
  fi
done
if [ "$found" = 0 ]; then
  echo "fuzz-smoke: no fuzz targets under $build/fuzz (run make fuzz first)" >&2
  exit 1
fi
exit $status
