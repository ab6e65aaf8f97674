#!/bin/sh
# Runs a command in private network and mount namespaces: loopback up, and /etc, /run and
# /var/log laid over with overlays whose upper layers live on a tmpfs, so firewall engines
# (and a private system bus) change nothing of the host.
# Where the namespaces cannot be made (not root, a chroot), the program runs as it is and its
# tests skip, saying why.
if ! unshare --net --mount --propagation private true 2>/dev/null; then
  exec "$@"
fi
exec unshare --net --mount --propagation private /bin/sh -c '
set -e
ip link set lo up
mount -t tmpfs -o mode=0700 fwtest /mnt
for d in /etc /run /var/log; do
  mkdir -p "/mnt/upper$d" "/mnt/work$d"
  mount -t overlay overlay -o "lowerdir=$d,upperdir=/mnt/upper$d,workdir=/mnt/work$d" "$d"
done
exec "$@"' sh "$@"
