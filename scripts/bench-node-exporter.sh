#!/usr/bin/env bash
# Reference figure for the collectors benchmark: the time prometheus-node-exporter takes
# for one scrape of its default collectors on this machine. Installs the Debian package
# (not part of the build dependencies), runs it on loopback only, scrapes it N times and
# prints the median and p95 of the scrape times.
#
#   scripts/bench-node-exporter.sh [scrapes=50] [port=19100]
set -euo pipefail
scrapes=${1:-50}
port=${2:-19100}
addr="127.0.0.1:${port}"

if ! command -v prometheus-node-exporter >/dev/null 2>&1; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y --no-install-recommends prometheus-node-exporter >/dev/null
fi
# The package may try to start its service; we only want our own loopback instance.
exporter=$(command -v prometheus-node-exporter)
for cmd in curl python3; do
  command -v "$cmd" >/dev/null || { echo "missing $cmd" >&2; exit 1; }
done

"$exporter" --web.listen-address="$addr" >/tmp/node-exporter-bench.log 2>&1 &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true' EXIT

for _ in $(seq 1 100); do
  curl -fsS -o /dev/null "http://${addr}/metrics" 2>/dev/null && break
  sleep 0.1
done

# One warm-up scrape, then the measured ones.
curl -fsS -o /dev/null "http://${addr}/metrics"
times=()
for _ in $(seq 1 "$scrapes"); do
  times+=("$(curl -fsS -o /dev/null -w '%{time_total}' "http://${addr}/metrics")")
done
lines=$(curl -fsS "http://${addr}/metrics" | grep -vc '^#' || true)

printf '%s\n' "${times[@]}" | python3 -c '
import statistics, sys
t = sorted(float(x) * 1000 for x in sys.stdin if x.strip())
p95 = t[min(len(t) - 1, int(round(0.95 * (len(t) - 1))))]
print(f"node-exporter scrape ({len(t)} runs, default collectors): median {statistics.median(t):.1f} ms, p95 {p95:.1f} ms")
'
echo "samples per scrape: ${lines}"
