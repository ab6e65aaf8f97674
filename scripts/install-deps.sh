#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the agent and the tests need.
# Idempotent: only missing packages are installed. Must run as root.
set -euo pipefail

PKGS=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git clang clang-14 libclang-rt-14-dev
  # format and static checks (make format-check, make tidy)
  clang-format clang-tidy
  # libraries
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  libcurl4-openssl-dev libssl-dev libexpected-dev nlohmann-json3-dev
  libyaml-cpp-dev libre2-dev libcli11-dev libsqlite3-dev libarchive-dev
  libsystemd-dev uuid-dev zlib1g-dev
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  protobuf-compiler libprotobuf-dev
  nats-server libnats-dev sqlite3 lynis
  # runtime tools the agent drives and the tests exercise
  util-linux iproute2 procps kmod pciutils smartmontools lm-sensors
  ca-certificates openssl time
)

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
