#!/usr/bin/env bash
# Shows libNorvek at work: runs the sample service (norvek.sample.OrvoSample) against a pen
# device of a supported vendor on the real USB bus when one is attached, else against the
# demo's virtual pen tablet (norvek.demo.VirtualPenTablet on the test rig's virtual bus).
#   run-demo.sh BUILD_DIR
# NORVEK_DEMO=virtual or NORVEK_DEMO=real forces the choice; NORVEK_DEMO_OUT sets the directory
# of the picture (default BUILD_DIR/demo); NORVEK_DEMO_RATE the virtual tablet's reports per
# second (default 250); NORVEK_DEMO_JAVA_OPTS extra JVM options (e.g. -Xcheck:jni).
set -euo pipefail
build=$(cd "${1:?usage: run-demo.sh BUILD_DIR}" && pwd)
paths=$build/demo/demo-paths.sh
if [ ! -f "$paths" ]; then
  echo "run-demo.sh: $paths is missing; configure and build $build first" >&2
  exit 1
fi
# shellcheck source=/dev/null
. "$paths"
out=${NORVEK_DEMO_OUT:-$build/demo}
mkdir -p "$out"
png=$out/pen-trace.png
rm -f "$png"

# A device of a supported vendor on the real bus? The same five vendor IDs as the library's.
vendors=("$(printf '%04x' "$NORVEK_FAMILY_VENDOR_ID")" 0483 08ca 5543 172f)
real=
for d in /sys/bus/usb/devices/*; do
  [ -f "$d/idVendor" ] || continue
  v=$(cat "$d/idVendor")
  for s in "${vendors[@]}"; do
    if [ "$v" = "$s" ]; then real="$d"; fi
  done
done
mode=${NORVEK_DEMO:-$([ -n "$real" ] && echo real || echo virtual)}

# shellcheck disable=SC2206
jvm=("$NORVEK_JAVA" ${NORVEK_DEMO_JAVA_OPTS:-} -Djava.awt.headless=true -Djava.library.path="$NORVEK_LIB_DIR"
     -cp "$NORVEK_CLASSPATH")
# The library copies every line it logs to standard error (and to the system log).
echo "libNorvek's log lines (ident libNorvek) are copied to standard error below."
if [ -z "${DISPLAY:-}" ]; then
  echo "No X display: display-change notification is off for this run."
else
  echo "X display $DISPLAY: changing the screen size (xrandr) makes the library call the sample."
fi
case "$mode" in
  real)
    echo "Supported device on the USB bus: ${real:-(forced)}; running the sample for 30 seconds."
    echo "Draw with the pen. Opening a device needs write access to /dev/bus/usb (root)."
    echo
    exec "${jvm[@]}" norvek.sample.OrvoSample --seconds 30 --no-command --png "$png"
    ;;
  virtual)
    echo "No supported device on the USB bus: using the virtual pen tablet."
    echo
    # umockdev's preload library serves /sys and /dev/bus/usb from the virtual bus; the rig's
    # library answers the device's requests. Both must be loaded before the JVM starts.
    LD_PRELOAD="$NORVEK_UMOCKDEV_PRELOAD $NORVEK_TESTRIG_LIB" exec "${jvm[@]}" \
      -Dnorvek.testrig.lib="$NORVEK_TESTRIG_LIB" norvek.demo.VirtualPenTablet \
      --vendor "$NORVEK_FAMILY_VENDOR_ID" --rate "${NORVEK_DEMO_RATE:-250}" --png "$png"
    ;;
  *)
    echo "run-demo.sh: NORVEK_DEMO must be real or virtual, not '$mode'" >&2
    exit 2
    ;;
esac
