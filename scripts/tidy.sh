#!/usr/bin/env bash
# Runs clang-tidy (checks in .clang-tidy at the top) over the project's own translation units
# of a configured and built tree, then prints each finding once and a count per check.
# Never changes a file. Exit status 1 when there is a finding or clang-tidy fails on a file.
# Usage: scripts/tidy.sh [build-dir] [jobs]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
jobs=${2:-$(nproc)}
db="$build/compile_commands.json"
if [ ! -f "$db" ]; then
  echo "tidy: $db is missing: configure and build first (make build)" >&2
  exit 1
fi

# Our sources only: not the Asio/Beast implementation units in cmake/, not generated code in
# the build tree. run-clang-tidy takes a Python regex; the fallback uses the same one.
root_re=$(printf '%s' "$(pwd)" | sed 's/[][\.*^$+?(){}|]/\\&/g')
pattern="^$root_re/(rmm-[a-z0-9-]+|veltrane-agent-server|testing|bench|fuzz)/"
# The compile commands come from GCC; clang does not know all of its warning options.
extra=-extra-arg=-Wno-unknown-warning-option

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
status=0
if command -v run-clang-tidy >/dev/null 2>&1; then
  run-clang-tidy -quiet -p "$build" -j "$jobs" "$extra" "$pattern" >"$out/all.log" 2>&1 || status=$?
else
  python3 -c 'import json, re, sys
for e in json.load(open(sys.argv[1])):
    if re.search(sys.argv[2], e["file"]): print(e["file"])' "$db" "$pattern" | sort -u |
    xargs -r -P "$jobs" -I{} sh -c \
      'clang-tidy --quiet -p "$1" "$2" "$3" >"$4/$(printf %s "$3" | md5sum | cut -c1-16).log" 2>&1 ||
       echo "tidy: clang-tidy failed on $3" >>"$4/$(printf %s "$3" | md5sum | cut -c1-16).log"' \
      sh "$build" "$extra" {} "$out" || status=$?
  cat "$out"/*.log >"$out/all.log" 2>/dev/null || : >"$out/all.log"
fi

# A header's finding shows up once per translation unit including it: print each once.
python3 - "$out/all.log" "$(pwd)/" <<'PY' || status=1
import collections, re, sys
log, root = sys.argv[1], sys.argv[2]
ansi = re.compile(r"\x1b\[[0-9;]*m")
head = re.compile(r"^(/[^:]+):(\d+):(\d+): (warning|error): .*?(?: \[([^\]]+)\])?$")
blocks, cur = {}, None
for line in open(log, errors="replace"):
    line = ansi.sub("", line.rstrip("\n"))
    m = head.match(line)
    if m:
        key = line.replace(root, "")
        cur = None if key in blocks else key
        if cur:
            blocks[cur] = ((m.group(5) or m.group(4)), [])
    elif cur and (line.startswith(("/", " ")) or line.startswith("tidy: ")):
        blocks[cur][1].append(line.replace(root, ""))
    elif line.startswith("tidy: "):
        blocks[line] = ("clang-tidy failed", [])
per_check = collections.Counter()
for key in sorted(blocks):
    check, lines = blocks[key]
    print(key)
    for extra in lines:
        print(extra)
    per_check[check] += 1
if blocks:
    print("\ntidy: %d finding(s)" % len(blocks))
    for check, n in per_check.most_common():
        print("  %4d %s" % (n, check))
    sys.exit(1)
print("tidy: no findings")
PY
exit "$status"
