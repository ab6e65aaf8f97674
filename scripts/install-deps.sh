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
  nats-server libnats-dev sqlite3
  # runtime tools the agent drives and the tests exercise
  util-linux iproute2 procps kmod pciutils smartmontools lm-sensors
  ca-certificates openssl time
  # backups: the repository tool, the rsync probe, and the database dump tools and
  # servers that the database-backup tests start on their own temporary data directories
  restic rsync mariadb-server postgresql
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

# Database servers must not be left running or enabled: service starts are refused during
# this install only (a temporary policy-rc.d; any original is put back), and the units that
# this install adds are disabled afterwards.
policy=/usr/sbin/policy-rc.d
policy_saved=""
if [ -e "$policy" ]; then
  policy_saved=$(mktemp)
  cp -p "$policy" "$policy_saved"
fi
restore_policy() {
  if [ -n "$policy_saved" ]; then
    mv -f "$policy_saved" "$policy"
  else
    rm -f "$policy"
  fi
}
trap restore_policy EXIT
printf '#!/bin/sh\nexit 101\n' >"$policy"
chmod 0755 "$policy"
db_units=(mariadb.service postgresql.service)
declare -A was_present=()
for u in "${db_units[@]}"; do
  if systemctl cat "$u" >/dev/null 2>&1; then was_present[$u]=1; fi
done

apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"

for u in "${db_units[@]}"; do
  if [ -z "${was_present[$u]:-}" ] && systemctl cat "$u" >/dev/null 2>&1; then
    systemctl disable "$u" >/dev/null 2>&1 || true
    systemctl stop "$u" >/dev/null 2>&1 || true
  fi
done
