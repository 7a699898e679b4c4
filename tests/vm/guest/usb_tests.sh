#!/bin/bash
# The guest pass: which libusb errors a real unplug gives (unplug_probe), then the library's
# JUnit tests (GuestTabletTest) against the gadgets made here. Status 0 when everything passed.
set -u
vm=/share/vm
. "$vm/gadget.sh"
status=0
step() { echo "[guest $(cut -d' ' -f1 /proc/uptime) s] $*"; }

# X and Y 0..32767, pressure 0..8191, report ID 7: 8-byte reports.
PEN=050d0902a10185070920a100094209440945150025017501950381029505810305010930150026ff7f751095018102093126ff7f8102050d093026ff1f8102c0c0
corpus() { od -An -v -tx1 "$vm/corpus/$1" | tr -d ' \n'; }
# f_hid serves four functions at most (its minor numbers), so four gadgets.
gadget_add pen 0 0x5543 0x0064 8 "$PEN"
gadget_add fam 1 0x4e56 0x0701 8 "$(corpus logical_maxima_x_y)" out
gadget_add half 2 0x5543 0x0065 8 "$(corpus physical_min_then_max)"
gadget_add other 3 0x1d6b 0x0104 8 "$PEN"

"$vm/busybox" syslogd -n -O /tmp/syslog &

# A real unplug on each path, twice (interrupt IN also on the pen, whose usbhid is detached
# first): the transfer under way fails with LIBUSB_ERROR_IO or LIBUSB_ERROR_NO_DEVICE, and a call
# once the kernel has removed the device with LIBUSB_ERROR_NO_DEVICE (UNPLUG-ERRORS in the docs).
step "unplug errors"
for run in "pen 5543 0064 in" "fam 4e56 0701 in" "fam 4e56 0701 out" "fam 4e56 0701 control" \
           "pen 5543 0064 in" "fam 4e56 0701 in" "fam 4e56 0701 out" "fam 4e56 0701 control"; do
  set -- $run
  gadget_plug "$1" any || { status=1; break; }
  "$vm/unplug_probe" "$4" "$2" "$3" >/tmp/probe.out 2>&1 &
  for _ in $(seq 100); do grep -q ready /tmp/probe.out && break; sleep 0.1; done
  sleep 0.3
  gadget_unplug "$1"
  wait $!
  result=$(tail -1 /tmp/probe.out)
  echo "  $1: $result"
  gone='LIBUSB_ERROR_(IO|NO_DEVICE)'
  [[ $result =~ ^$4\ first=$gone\ next=$gone\ later=LIBUSB_ERROR_NO_DEVICE$ ]] ||
    { echo "  unexpected: $result"; status=1; }
done

step "JUnit: GuestTabletTest"
JAR=$vm/norvek-vm-tests.jar:$vm/orvo-standins.jar:$vm/junit-platform-console-standalone.jar
bash "$vm/run_junit.sh" java "$JAR" norvek.vmtests.GuestTabletTest 2>&1 || status=1
step "done"
exit $status
