#!/usr/bin/env bash
# Runs CTest in a build directory (the arguments after the directory go to ctest), then lists
# the tests that skipped, each with the first line of the reason GoogleTest printed, repeats
# CTest's summary line ("N% tests passed, N tests failed out of N"), and ends with a line that
# counts the passed, failed and skipped tests apart ("894 passed, 0 failed, 166 skipped (see
# the list above)"; CTest's own line counts a skipped test as passed). Exits with CTest's
# status.
#
#   scripts/ctest-summary.sh build -R JournalTail -j 2
set -uo pipefail

build_dir="$1"
shift
output=$(mktemp)
trap 'rm -f "$output"' EXIT

(cd "$build_dir" && ctest "$@") 2>&1 | tee "$output"
status=${PIPESTATUS[0]}

# Testing/Temporary/LastTest.log holds each test's whole output under a "N/M Test: name"
# header; a skip is a "file:line: Skipped" line, the reason on the next line.
last_log="$build_dir/Testing/Temporary/LastTest.log"
if [ -f "$last_log" ]; then
  skips=$(awk '
    /^[0-9]+\/[0-9]+ Test: / { name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name); next }
    want { reason[name] = ($0 ~ /^\[  SKIPPED \]/ || $0 == "") ? "(no reason given)" : $0; want = 0 }
    /: Skipped$/ { want = 1; next }
    /^\[  SKIPPED \] [^ ]+ \(/ { skipped[name] = 1 }
    END {
      for (n in skipped) print "  " n ": " ((n in reason) ? reason[n] : "(no reason given)")
    }' "$last_log" | LC_ALL=C sort)
  if [ -n "$skips" ]; then
    echo
    echo "Skipped tests ($(printf '%s\n' "$skips" | wc -l)), each with its reason:"
    printf '%s\n' "$skips"
  fi
fi
summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$output" | tail -n 1)
if [ -n "$summary" ]; then
  echo
  echo "$summary"
  # CTest counts a skipped test as passed: the last line counts the three apart.
  failed=$(sed -E 's/^.* ([0-9]+) tests? failed out of.*$/\1/' <<<"$summary")
  total=$(sed -E 's/^.* out of ([0-9]+).*$/\1/' <<<"$summary")
  skipped=0
  if [ -n "${skips:-}" ]; then skipped=$(printf '%s\n' "$skips" | wc -l); fi
  passed=$((total - failed - skipped))
  if [ "$skipped" -gt 0 ]; then
    echo "$passed passed, $failed failed, $skipped skipped (see the list above)"
  else
    echo "$passed passed, $failed failed, 0 skipped"
  fi
fi
exit "$status"
