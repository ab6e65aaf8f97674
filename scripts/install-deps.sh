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
  # host administration: systemctl and systemd-run, the account tools
  systemd passwd libpam-modules-bin
  # backups: the repository tool and the rsync probe
  restic rsync
)
TEST_PKGS=(
  # format and static checks (make format-check, make tidy)
  clang-format clang-tidy
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  protobuf-compiler libprotobuf-dev
  sqlite3 time
  # the database-backup tests' servers, started on temporary data directories
  mariadb-server postgresql
  # synthetic checks: a DROP rule in a test namespace; the probe benchmark's reference client
  iptables curl
  # the private system bus of the service-manager tests
  dbus-daemon
  # package managers the OS-patching tests drive inside private mount namespaces
  apt-utils dnf rpm createrepo-c zypper
  # firewall engines the firewall tests drive in private namespaces (never left running)
  iptables nftables ufw firewalld
  # file-integrity and guard benchmarks' reference watcher; the posture probes' real tools
  # (LUKS images on loop devices, the AppArmor and SELinux status programs; the unit
  # apparmor enables on install is disabled again below, with the others this run enabled)
  inotify-tools cryptsetup-bin apparmor selinux-utils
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

# dnf's needs-restarting plugin: its package Breaks zypper, so it is only unpacked here, for
# the tests' dnf.conf (pluginpath) and PYTHONPATH.
DNF_PLUGINS_DIR=/usr/local/share/veltrane-test/dnf-plugins-core
unpack_dnf_plugins() {
  [ -f "$DNF_PLUGINS_DIR/usr/lib/python3/dist-packages/dnf-plugins/needs_restarting.py" ] && return 0
  local tmp
  tmp=$(mktemp -d)
  chmod 755 "$tmp"
  (cd "$tmp" && apt-get download -qq dnf-plugins-core)
  mkdir -p "$DNF_PLUGINS_DIR"
  dpkg-deb -x "$tmp"/dnf-plugins-core_*.deb "$DNF_PLUGINS_DIR"
  rm -rf "$tmp"
}

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  if [ "$entry" != run ] && [ "$(id -u)" -eq 0 ]; then unpack_dnf_plugins; fi
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages: ${missing[*]} (run as root)" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive

# Services must not be left running or enabled (database servers, the system bus, the
# service manager's helpers): starts are refused during this install only (a temporary
# policy-rc.d; any original is put back), the units this install enabled are disabled, and
# database servers it added are stopped.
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
enabled_units() {
  if command -v systemctl >/dev/null 2>&1; then
    # No enabled unit at all (a fresh root file system) is status 1: not an error here.
    { systemctl list-unit-files --state=enabled --no-legend --no-pager 2>/dev/null || true; } |
      awk '{print $1}' | sort
  fi
}
db_units=(mariadb.service postgresql.service)
declare -A was_present=()
for u in "${db_units[@]}"; do
  if systemctl cat "$u" >/dev/null 2>&1; then was_present[$u]=1; fi
done
before=$(enabled_units)
firewalld_was_installed=no
if dpkg-query -W -f='${Status}' firewalld 2>/dev/null | grep -q 'install ok installed'; then
  firewalld_was_installed=yes
fi

apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"

for unit in $(comm -13 <(echo "$before") <(enabled_units)); do
  systemctl disable "$unit" >/dev/null 2>&1 || true
done
for u in "${db_units[@]}"; do
  if [ -z "${was_present[$u]:-}" ] && systemctl cat "$u" >/dev/null 2>&1; then
    systemctl disable "$u" >/dev/null 2>&1 || true
    systemctl stop "$u" >/dev/null 2>&1 || true
  fi
done
if [ "$entry" != run ]; then unpack_dnf_plugins; fi
# lynis enables a periodic audit timer on install: the agent runs its scans itself.
if printf '%s\n' "${missing[@]}" | grep -qx lynis; then
  systemctl disable lynis.timer >/dev/null 2>&1 || rm -f /etc/systemd/system/timers.target.wants/lynis.timer
fi
# A firewalld unit that this run installed never starts at boot (tests run it themselves).
if [ "$firewalld_was_installed" = no ] && [ -e /lib/systemd/system/firewalld.service ]; then
  if command -v systemctl >/dev/null 2>&1; then
    systemctl disable firewalld.service >/dev/null 2>&1 || true
  fi
  rm -f /etc/systemd/system/multi-user.target.wants/firewalld.service \
        /etc/systemd/system/dbus-org.fedoraproject.FirewallD1.service
fi
