#!/bin/bash
# The guest pass: which libusb errors a real unplug gives (unplug_probe), then the library's
# JUnit tests against the gadgets made here (GuestTabletTest: HID tablets of f_hid; GuestDfuTest:
# a device in firmware-update mode of FunctionFS, and a tablet that a detach takes into that
# mode; GuestVendorQueryTest: a tablet of FunctionFS that the library queries at open;
# GuestCheckTest: norvek-check's refusals on those devices), then the benchmark. Status 0 when
# every test passed.
set -u
vm=/share/vm
. "$vm/gadget.sh"
status=0
step() { echo "[guest $(cut -d' ' -f1 /proc/uptime) s] $*"; }

. "$vm/tablets.sh"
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

JAR=$vm/norvek-vm-tests.jar:$vm/orvo-standins.jar:$vm/junit-platform-console-standalone.jar
step "JUnit: GuestTabletTest"
bash "$vm/run_junit.sh" java "$JAR" norvek.vmtests.GuestTabletTest 2>&1 || status=1

# A device in firmware-update mode (vendor 0483, product df11) of FunctionFS, on UDC 4, and a
# tablet of the family (4e56:0720) that a detach takes into that mode, on UDC 6.
step "JUnit: GuestDfuTest"
gadget_add_dfu dfu 4 0x0483 0xdf11 "NorvekFW guest"
gadget_add_runtime rt 6 0x4e56 0x0720
bash "$vm/run_junit.sh" java "$JAR" norvek.vmtests.GuestDfuTest 2>&1 || status=1

# A pen tablet of the vendors queried at open (0x08CA, 0x172F) of FunctionFS, on UDC 5.
step "JUnit: GuestVendorQueryTest"
gadget_add_vendor vq 5 0x08ca 0x0010
bash "$vm/run_junit.sh" java "$JAR" norvek.vmtests.GuestVendorQueryTest 2>&1 || status=1

# norvek-check's refusals, one device at a time: pen, other and dfu, each brought into the row's
# state and back.
step "JUnit: GuestCheckTest"
bash "$vm/run_junit.sh" java "$JAR" norvek.vmtests.GuestCheckTest 2>&1 || status=1
if [ "${NORVEK_VM_BENCH:-1}" = 1 ]; then
  step "benchmark (figures only)"
  bash "$vm/usb_bench.sh"
fi
step "done"
exit $status
