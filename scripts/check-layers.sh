#!/usr/bin/env bash
# Checks the dependency direction of the components: every `#include <rmm_x/...>` in a
# component's include/ and src/ must name a component of a layer it may use. Tests are not
# checked (they may use the shared test kit and peers' headers).
#   kit        rmm-base
#   wire       rmm-protocol, rmm-common                          (kit)
#   interfaces rmm-agent-api                                      (kit, wire)
#   links      rmm-credentials, rmm-nats-transport, rmm-commandws  (kit, wire, interfaces, links)
#   commands   rmm-commands                                       (… and the links)
#   features   every other rmm-* component, rmm-platform-linux included
#                                                                 (kit, wire, interfaces)
# A feature meets another feature or a link only through an interface of rmm-agent-api or its
# own configuration, filled by the executable's wiring. There are no exceptions by name: a
# header a component publishes under its own include/ is its own, whatever its directory.
# Usage: check-layers.sh [SOURCE_DIR]
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
cd "$root"

layer_of() {
  case "$1" in
    rmm_base) echo 0 ;;
    rmm_protocol|rmm_common) echo 1 ;;
    rmm_agent_api) echo 2 ;;
    rmm_credentials|rmm_nats_transport|rmm_commandws) echo 3 ;;
    rmm_commands) echo 4 ;;
    *) echo 5 ;;
  esac
}

status=0
for dir in rmm-*/; do
  comp="${dir%/}"
  self="${comp//-/_}"
  own_layer=$(layer_of "$self")
  sources=()
  for sub in include src; do
    [ -d "$comp/$sub" ] && sources+=("$comp/$sub")
  done
  [ "${#sources[@]}" -eq 0 ] && continue
  while IFS=: read -r file inc; do
    dep="${inc%%/*}"
    [ "$dep" = "$self" ] && continue
    [ -e "$comp/include/$inc" ] && continue
    dep_layer=$(layer_of "$dep")
    allowed=1
    if [ "$own_layer" -eq 5 ]; then
      [ "$dep_layer" -le 2 ] || allowed=0
    elif [ "$dep_layer" -gt "$own_layer" ] || { [ "$dep_layer" -eq "$own_layer" ] && [ "$own_layer" -ne 3 ]; }; then
      allowed=0
    fi
    if [ "$allowed" -eq 0 ]; then
      echo "layering: $file includes $inc (${comp} may not depend on it)" >&2
      status=1
    fi
  done < <(grep -rhoE --include='*.hpp' --include='*.cpp' --include='*.h' -H '^#include [<"]rmm_[a-z_]+/[^>"]*' "${sources[@]}" \
             | sed -E 's/:#include [<"]/:/')
done
if [ "$status" -eq 0 ]; then echo "layering: every component includes only the layers below it"; fi
exit "$status"
