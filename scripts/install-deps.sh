#!/usr/bin/env bash
# Installs the Debian 12 packages one entry point needs; only missing ones. Must run as root
# when something is missing.
#
#   scripts/install-deps.sh run    building and running the agent (and the dev world of
#                                  scripts/run: nats-server and its client library)
#   scripts/install-deps.sh test   the above, plus the tests' peers, benchmarks and checks
#   scripts/install-deps.sh fuzz   the above, plus clang and its fuzzing runtime
#
# Without an argument: test. Leaves no new service running or enabled.
set -euo pipefail

entry="${1:-test}"

RUN_PKGS=(
  # toolchain
  build-essential make cmake ninja-build ccache pkg-config git
  # libraries
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  libcurl4-openssl-dev libssl-dev libexpected-dev nlohmann-json3-dev
  libyaml-cpp-dev libre2-dev libcli11-dev libsqlite3-dev libarchive-dev
  libsystemd-dev uuid-dev zlib1g-dev
  # the dev world's peers (nats-server and the control-plane peer's client library)
  nats-server libnats-dev
  # runtime tools the agent drives
  util-linux iproute2 procps kmod pciutils smartmontools lm-sensors lynis
  ca-certificates openssl
)
TEST_PKGS=(
  # format and static checks (make format-check, make tidy)
  clang-format clang-tidy
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  protobuf-compiler libprotobuf-dev
  sqlite3 time
)
FUZZ_PKGS=(
  clang clang-14 libclang-rt-14-dev
)

case "$entry" in
  run) PKGS=("${RUN_PKGS[@]}") ;;
  test) PKGS=("${RUN_PKGS[@]}" "${TEST_PKGS[@]}") ;;
  fuzz) PKGS=("${RUN_PKGS[@]}" "${TEST_PKGS[@]}" "${FUZZ_PKGS[@]}") ;;
  *)
    echo "usage: $0 [run|test|fuzz]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages: ${missing[*]} (run as root)" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
# lynis enables a periodic audit timer on install: the agent runs its scans itself.
if printf '%s\n' "${missing[@]}" | grep -qx lynis; then
  systemctl disable lynis.timer >/dev/null 2>&1 || rm -f /etc/systemd/system/timers.target.wants/lynis.timer
fi
