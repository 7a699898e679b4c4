#!/bin/bash
# Which libusb errors a real unplug gives on each path: interrupt IN, interrupt OUT, control.
set -u
. /share/vm/gadget.sh
PEN_DESC=050d0902a10185070920a10009420944094515002501750195038102050109300931550d653326ff7f3500460008751095028102050d093026ff1f46ff1f751095018102c0c0
gadget_add pen 0 0x5543 0x0064 8 "$PEN_DESC" out
for path in in out control in out control in out control in out control; do
  gadget_plug pen || exit 1
  /share/vm/unplug_probe "$path" 5543 0064 >/tmp/probe.out 2>&1 &
  for i in $(seq 100); do grep -q ready /tmp/probe.out && break; sleep 0.1; done
  sleep 0.5
  gadget_unplug pen
  wait
  echo "RESULT $(tail -1 /tmp/probe.out)"
done
