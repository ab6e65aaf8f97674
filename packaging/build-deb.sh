#!/bin/sh
# Builds the agent's .deb: build-deb.sh BINARY VERSION OUTDIR
# Writes OUTDIR/veltrane-agent-server_VERSION_ARCH.deb (VELTRANE_DEB_COMPRESSION: dpkg-deb's -Z).
set -eu
binary="$1"; version="$2"; outdir="$3"
here=$(cd "$(dirname "$0")" && pwd)
arch=$(dpkg --print-architecture)
root=$(mktemp -d)
chmod 0755 "$root"
trap 'rm -rf "$root"' EXIT
install -d -m 0755 "$root/DEBIAN" "$root/opt/veltrane/agent-server/bin" "$root/usr/lib/systemd/system"
install -m 0755 "$binary" "$root/opt/veltrane/agent-server/bin/veltrane-agent-server"
install -m 0755 "$here/rollback.sh" "$root/opt/veltrane/agent-server/bin/rollback.sh"
install -m 0644 "$here/veltrane-agent-server.service" "$root/usr/lib/systemd/system/"
for d in etc/opt/veltrane/agent-server var/opt/veltrane/agent-server \
         var/opt/veltrane/agent-server/cache var/opt/veltrane/agent-server/transcripts \
         var/opt/veltrane/agent-server/transcripts/scripts \
         var/opt/veltrane/agent-server/transcripts/terminals \
         var/opt/veltrane/agent-server/watchdog var/opt/veltrane/agent-server/diagnostics \
         var/lib/veltrane-agent; do
  install -d -m 0700 "$root/$d"
done
sed "s/@VERSION@/$version/" "$here/postinst" > "$root/DEBIAN/postinst"
chmod 0755 "$root/DEBIAN/postinst"
cat > "$root/DEBIAN/control" <<CTL
Package: veltrane-agent-server
Version: $version
Architecture: $arch
Maintainer: Veltrane <packages@veltrane.invalid>
Section: admin
Priority: optional
Description: Veltrane server agent
 Monitoring, command and maintenance agent for managed Linux servers.
CTL
mkdir -p "$outdir"
dpkg-deb --build --root-owner-group ${VELTRANE_DEB_COMPRESSION:+-Z"$VELTRANE_DEB_COMPRESSION"} "$root" "$outdir/veltrane-agent-server_${version}_${arch}.deb" >/dev/null
echo "$outdir/veltrane-agent-server_${version}_${arch}.deb"
