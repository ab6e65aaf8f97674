#!/usr/bin/env bash
# Checks the dependency direction of the components: every `#include <rmm_x/...>` in a
# component's include/ and src/ must name a component of a layer it may use. Tests are not
# checked (they may use the shared test kit and peers' headers).
#   kit        rmm-base
#   wire       rmm-protocol, rmm-common                          (kit)
#   interfaces rmm-agent-api                                      (kit, wire)
#   host/links rmm-platform-linux, rmm-credentials, rmm-restic,
#              rmm-nats-transport, rmm-commandws                   (kit, wire, interfaces)
#   commands   rmm-commands                                       (… and the links)
#   features   every other rmm-* component                         (… and the host/links layer;
#                                                                  never another feature)
# One named exception: rmm-pty shares the execution policy, the control-group scopes and the
# environment rules of rmm-scripts, so it may include exactly rmm_scripts/types.hpp,
# policy.hpp, cgroup.hpp and spawn.hpp (nothing else of another feature).
# Usage: check-layers.sh [SOURCE_DIR]
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
cd "$root"

layer_of() {
  case "$1" in
    rmm_base) echo 0 ;;
    rmm_protocol|rmm_common) echo 1 ;;
    rmm_agent_api) echo 2 ;;
    rmm_platform_linux|rmm_platform|rmm_credentials|rmm_nats_transport|rmm_commandws|rmm_restic) echo 3 ;;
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
    if [ "$self" = rmm_pty ] && [ "$dep" = rmm_scripts ]; then
      case "${inc#*/}" in
        types.hpp|policy.hpp|cgroup.hpp|spawn.hpp) continue ;;
      esac
    fi
    # rmm-platform-linux also publishes the rmm_platform headers.
    if [ "$self" = rmm_platform_linux ] && [ "$dep" = rmm_platform ]; then continue; fi
    dep_layer=$(layer_of "$dep")
    if [ "$dep_layer" -gt "$own_layer" ] || { [ "$dep_layer" -eq "$own_layer" ] && [ "$own_layer" -ne 3 ]; }; then
      echo "layering: $file includes $dep (${comp} may not depend on it)" >&2
      status=1
    fi
  done < <(grep -rhoE --include='*.hpp' --include='*.cpp' --include='*.h' -H '^#include [<"]rmm_[a-z_]+/[^>"]*' "${sources[@]}" \
             | sed -E 's/:#include [<"]/:/')
done
if [ "$status" -eq 0 ]; then echo "layering: every component includes only the layers below it"; fi
exit "$status"
