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

# Each group: the packages, and one line on what they are for (printed while installing).
BUILD_WHY="the compiler, make, CMake, Ninja and the libraries the agent is built with"
BUILD_PKGS=(
  # toolchain
  build-essential make cmake ninja-build ccache pkg-config git
  # libraries
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  libssl-dev libexpected-dev nlohmann-json3-dev
  libyaml-cpp-dev libre2-dev libcli11-dev libsqlite3-dev
  libsystemd-dev uuid-dev zlib1g-dev libidn2-dev
)
RUN_WHY="nats-server for the dev world, and the system tools the agent drives at run time"
RUN_PKGS=(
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
TEST_WHY="the tests' real peers (databases, package managers, firewalls, the system bus), the format checks and the benchmarks"
TEST_PKGS=(
  # format and static checks (make format-check, make tidy)
  clang-format clang-tidy
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  protobuf-compiler libprotobuf-dev
  sqlite3 time
  # the system-call trace of the daemon's start-up test and the footprint benchmark
  strace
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
  # the footprint benchmark's reference process (its units are disabled again below)
  prometheus-node-exporter
  # file-integrity and guard benchmarks' reference watcher; the posture probes' real tools
  # (LUKS images on loop devices, the AppArmor and SELinux status programs; the unit
  # apparmor enables on install is disabled again below, with the others this run enabled)
  inotify-tools cryptsetup-bin apparmor selinux-utils
)
FUZZ_WHY="clang and its fuzzing runtime"
FUZZ_PKGS=(
  clang clang-14 libclang-rt-14-dev
)

case "$entry" in
  run) GROUPS_WANTED=(BUILD RUN) ;;
  test) GROUPS_WANTED=(BUILD RUN TEST) ;;
  fuzz) GROUPS_WANTED=(BUILD RUN TEST FUZZ) ;;
  *)
    echo "usage: $0 [run|test|fuzz]" >&2
    exit 2
    ;;
esac

# The package managers' own output goes here, never to the terminal.
LOG="${VELTRANE_INSTALL_LOG:-/var/log/veltrane-install-deps.log}"

say() { echo "install-deps: $*"; }

# Runs a command with its output appended to the log; while it runs longer, a line every
# 30 s says what it is at (the last package the log names). Returns the command's status.
PROGRESS_EVERY=30
run_logged() {
  local what="$1"
  shift
  "$@" >>"$LOG" 2>&1 &
  local pid=$! waited=0 status=0 at
  while kill -0 "$pid" 2>/dev/null; do
    sleep 1
    waited=$((waited + 1))
    if [ $((waited % PROGRESS_EVERY)) -eq 0 ]; then
      at=""
      # "Get:7 <url> <suite> <arch> <package> ...", "Unpacking <package> ...", "Setting up ..."
      [ "$what" = installing ] && at=$(grep -aoE '^(Get:[0-9]+ [^ ]+ [^ ]+ [^ ]+ [^ ]+|Unpacking [^ ]+|Setting up [^ ]+)' "$LOG" 2>/dev/null |
        tail -n 1 | sed -E 's/^Get:[0-9]+ [^ ]+ [^ ]+ [^ ]+ /downloading /; s/^Unpacking /unpacking /; s/^Setting up /setting up /') || true
      echo "install-deps:   ... ${waited} s, ${at:-$what}"
    fi
  done
  wait "$pid" || status=$?
  return "$status"
}

# dnf's needs-restarting plugin: its package Breaks zypper, so it is only unpacked here, for
# the tests' dnf.conf (pluginpath) and PYTHONPATH.
DNF_PLUGINS_DIR=/usr/local/share/veltrane-test/dnf-plugins-core
unpack_dnf_plugins() {
  [ -f "$DNF_PLUGINS_DIR/usr/lib/python3/dist-packages/dnf-plugins/needs_restarting.py" ] && return 0
  local tmp
  echo "install-deps: unpacking dnf's needs-restarting plugin (for the patch tests)"
  tmp=$(mktemp -d)
  chmod 755 "$tmp"
  (cd "$tmp" && apt-get download -qq dnf-plugins-core) >>"${LOG:-/dev/null}" 2>&1
  mkdir -p "$DNF_PLUGINS_DIR"
  dpkg-deb -x "$tmp"/dnf-plugins-core_*.deb "$DNF_PLUGINS_DIR"
  rm -rf "$tmp"
}

# One query for all of them (a query per package takes half a minute on a busy machine).
wanted=()
for group in "${GROUPS_WANTED[@]}"; do
  declare -n pkgs="${group}_PKGS"
  wanted+=("${pkgs[@]}")
  unset -n pkgs
done
declare -A installed=()
while IFS=$'\t' read -r name status; do
  case "$status" in ii*) installed[$name]=1 ;; esac
done < <(dpkg-query -W -f='${Package}\t${db:Status-Abbrev}\n' "${wanted[@]}" 2>/dev/null || true)

missing=()
declare -A missing_in=()
for group in "${GROUPS_WANTED[@]}"; do
  declare -n pkgs="${group}_PKGS"
  for p in "${pkgs[@]}"; do
    [ -n "${installed[$p]:-}" ] && continue
    # A package named by two groups is installed with the first.
    case " ${missing[*]:-} " in *" $p "*) continue ;; esac
    missing+=("$p")
    missing_in[$group]="${missing_in[$group]:-} $p"
  done
  unset -n pkgs
done

if [ "${#missing[@]}" -eq 0 ]; then
  if [ "$entry" != run ] && [ "$(id -u)" -eq 0 ]; then unpack_dnf_plugins; fi
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages: ${missing[*]} (run as root)" >&2
  exit 1
fi

mkdir -p "$(dirname "$LOG")"
echo "=== $(date -u '+%Y-%m-%d %H:%M:%S') install-deps $entry: ${missing[*]}" >>"$LOG"
say "${#missing[@]} packages are missing; the package managers' output goes to $LOG"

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

failed() {
  echo "install-deps: $1 failed; the end of $LOG:" >&2
  tail -n 20 "$LOG" >&2
  exit 1
}

begun=$(date +%s)
say "refreshing the package lists (apt-get update)"
run_logged "reading the package lists" apt-get update || failed "apt-get update"
say "done: package lists in $(($(date +%s) - begun)) s"
for group in "${GROUPS_WANTED[@]}"; do
  [ -n "${missing_in[$group]:-}" ] || continue
  read -r -a pkgs <<<"${missing_in[$group]}"
  why_var="${group}_WHY"
  begun=$(date +%s)
  set_up_before=$(grep -ac '^Setting up ' "$LOG" || true)
  say "installing ${#pkgs[@]} packages: ${!why_var}"
  run_logged "installing" apt-get install -y -q --no-install-recommends \
    -o Dpkg::Use-Pty=0 "${pkgs[@]}" || failed "installing ${pkgs[*]}"
  set_up=$(($(grep -ac '^Setting up ' "$LOG" || true) - set_up_before))
  say "done: ${#pkgs[@]} packages ($set_up set up with their dependencies) in $(($(date +%s) - begun)) s"
done

begun=$(date +%s)
say "keeping the services these packages brought stopped and disabled"
disabled=0

for unit in $(comm -13 <(echo "$before") <(enabled_units)); do
  systemctl disable "$unit" >>"$LOG" 2>&1 || true
  disabled=$((disabled + 1))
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
say "done: $disabled units disabled, none started, in $(($(date +%s) - begun)) s"
