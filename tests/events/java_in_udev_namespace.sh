#!/usr/bin/env bash
# Stands in for the JVM of a test of the udev database directories: runs $NORVEK_EVENTS_JAVA
# with its arguments in a private mount namespace, through the real kernel and no emulator:
#   /run             an empty tmpfs, with an empty /run/udev/data
#   /dev/.udev       absent (hidden behind an empty tmpfs if the machine has one)
# With NORVEK_UDEV_LAYOUT=both, /dev is a private tmpfs too, holding the device nodes a JVM needs
# (bound from the real /dev) and an empty /dev/.udev/db. The umockdev preload is left out: it
# would redirect /dev into a testbed. Exits 77 (CTest: skipped) when this process may not make a
# mount namespace.
set -u
if ! unshare -m --propagation private true 2>/dev/null; then
  echo "java_in_udev_namespace.sh: skipped: this process may not make a private mount" \
       "namespace (unshare -m needs CAP_SYS_ADMIN)" >&2
  exit 77
fi
preload=
for lib in ${LD_PRELOAD:-}; do
  case $lib in *umockdev*) ;; *) preload="$preload $lib" ;; esac
done
export LD_PRELOAD=${preload# }
# shellcheck disable=SC2016
exec unshare -m --propagation private bash -euc '
  mount -t tmpfs -o mode=755 norvek-run /run
  mkdir -p /run/udev/data
  if [ -e /dev/.udev ]; then mount -t tmpfs -o mode=755 norvek-no-udev /dev/.udev; fi
  if [ "${NORVEK_UDEV_LAYOUT:-run}" = both ]; then
    mkdir /run/host-dev
    mount --rbind /dev /run/host-dev
    mount -t tmpfs -o mode=755 norvek-dev /dev
    for node in null zero full random urandom tty; do
      [ -e "/run/host-dev/$node" ] || continue
      touch "/dev/$node"
      mount --bind "/run/host-dev/$node" "/dev/$node"
    done
    for dir in pts shm; do
      [ -d "/run/host-dev/$dir" ] || continue
      mkdir "/dev/$dir"
      mount --rbind "/run/host-dev/$dir" "/dev/$dir"
    done
    mkdir -p /dev/.udev/db
  fi
  exec "$@"' bash "$NORVEK_EVENTS_JAVA" "$@"
