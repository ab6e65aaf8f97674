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
  # firewall engines the firewall tests drive in private namespaces (never left running)
  iptables nftables ufw firewalld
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

# No service may start during this install (the firewall packages would otherwise start
# their engines on this machine): a temporary policy-rc.d refuses every start, and an
# existing one is put back afterwards.
policy=/usr/sbin/policy-rc.d
policy_saved=""
if [ -e "$policy" ]; then
  policy_saved=$(mktemp)
  cp -p "$policy" "$policy_saved"
fi
restore_policy() {
  if [ -n "$policy_saved" ]; then
    cp -p "$policy_saved" "$policy"
    rm -f "$policy_saved"
  else
    rm -f "$policy"
  fi
}
trap restore_policy EXIT
printf '#!/bin/sh\nexit 101\n' >"$policy"
chmod 0755 "$policy"

firewalld_was_installed=no
if dpkg-query -W -f='${Status}' firewalld 2>/dev/null | grep -q 'install ok installed'; then
  firewalld_was_installed=yes
fi

apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"

# A firewalld unit that this run installed never starts at boot (tests run it themselves).
if [ "$firewalld_was_installed" = no ] && [ -e /lib/systemd/system/firewalld.service ]; then
  if command -v systemctl >/dev/null 2>&1; then
    systemctl disable firewalld.service >/dev/null 2>&1 || true
  fi
  rm -f /etc/systemd/system/multi-user.target.wants/firewalld.service \
        /etc/systemd/system/dbus-org.fedoraproject.FirewallD1.service
fi
