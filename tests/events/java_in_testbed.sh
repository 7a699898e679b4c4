#!/usr/bin/env bash
# Stands in for the JVM of an event notification test: runs $NORVEK_EVENTS_JAVA with its
# arguments inside a umockdev testbed of its own (umockdev-run sets UMOCKDEV_DIR), so that the
# udev database directory the library watches is $UMOCKDEV_DIR/dev/.udev/db and never the
# machine's /dev; with NORVEK_EVENTS_XVFB=1 also under a private Xvfb display, with
# NORVEK_EVENTS_XVFB=private under one in namespaces of its own (with_xvfb.sh --private).
here=$(dirname "$0")
if [ "${NORVEK_EVENTS_XVFB:-0}" = 1 ]; then
  set -- "$here/with_xvfb.sh" "$NORVEK_EVENTS_JAVA" "$@"
elif [ "${NORVEK_EVENTS_XVFB:-0}" = private ]; then
  set -- "$here/with_xvfb.sh" --private "$NORVEK_EVENTS_JAVA" "$@"
else
  set -- "$NORVEK_EVENTS_JAVA" "$@"
fi
# umockdev-run ignores SIGPIPE, and the JVM (under -Xcheck:jni) warns about that inheritance.
set -- umockdev-run -- env --default-signal=PIPE "$@"
# Without $UMOCKDEV_DIR/dev/.udev/db the library watches /run/udev/data, which umockdev does not
# redirect: on a machine with a udev of its own, an empty tmpfs in a private mount namespace
# hides it (where no namespace can be made, the machine's database may be watched).
if [ -d /run/udev ] && unshare -m --propagation private true 2>/dev/null; then
  set -- unshare -m --propagation private sh -c \
    'mount -t tmpfs -o mode=755 norvek-no-udev /run/udev && exec "$@"' sh "$@"
fi
exec "$@"
