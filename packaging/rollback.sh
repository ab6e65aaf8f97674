#!/bin/sh
# Puts the previously installed agent back after a failed update. Run by the agent's
# post-update watchdog as root with a cleared environment: VELTRANE_ROLLBACK_REASON and,
# when the install marker was readable, VELTRANE_ROLLBACK_INSTALLED_AT,
# VELTRANE_ROLLBACK_NEW_VERSION and VELTRANE_ROLLBACK_PREV_VERSION. Reinstalls the previous
# version from the agent's own package source and appends one line to the rollback history
# log, which the agent folds into its history at its next start.
set -u
PKG=veltrane-agent-server
SOURCE_LIST=/etc/apt/sources.list.d/veltrane.list
WATCHDOG_DIR=/var/opt/veltrane/agent-server/watchdog
reason="${VELTRANE_ROLLBACK_REASON:-unknown}"
prev="${VELTRANE_ROLLBACK_PREV_VERSION:-}"
new="${VELTRANE_ROLLBACK_NEW_VERSION:-}"
installed_at="${VELTRANE_ROLLBACK_INSTALLED_AT:-}"

json_str() {  # a JSON string literal of $1
  printf '"%s"' "$(printf '%s' "$1" | sed -e 's/\\/\\\\/g' -e 's/"/\\"/g' | tr -d '\000-\037')"
}

result=failed
# Only a version text of the package's own form is installed.
if printf '%s' "$prev" | grep -Eq '^[0-9A-Za-z][0-9A-Za-z.+~:-]*$'; then
  if DEBIAN_FRONTEND=noninteractive apt-get \
      -o "Dir::Etc::SourceList=$SOURCE_LIST" -o Dir::Etc::SourceParts=- \
      -o Dpkg::Options::=--force-confold -o Dpkg::Options::=--force-confdef \
      install -y --allow-downgrades -- "$PKG=$prev"; then
    result=success
    # The failed version's marker is set aside: the restored version starts unarmed.
    [ -f "$WATCHDOG_DIR/install-pending" ] &&
      mv -f "$WATCHDOG_DIR/install-pending" "$WATCHDOG_DIR/install-pending.rolled-back"
  fi
fi

if [ -n "$installed_at" ]; then at=$(json_str "$installed_at"); else at=null; fi
mkdir -p "$WATCHDOG_DIR"
printf '{"rolled_back_at":%s,"reason":%s,"result":%s,"previous_version":%s,"new_version":%s,"installed_at":%s}\n' \
  "$(json_str "$(date -u +%Y-%m-%dT%H:%M:%S+00:00)")" "$(json_str "$reason")" "$(json_str "$result")" \
  "$(json_str "$prev")" "$(json_str "$new")" "$at" >> "$WATCHDOG_DIR/rollback-history.json.log"
[ "$result" = success ]
