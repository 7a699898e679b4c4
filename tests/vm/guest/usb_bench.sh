#!/bin/bash
# The guest's benchmark (figures only, no verdict): reports a second and the delay from the
# gadget's write to the reader, for the library (GuestBenchmark) and a bare libusb loop
# (bare_loop) on the same gadgets, with 1 and 4 tablets (f_hid's most). Run by usb_tests.sh after
# its tests, on its gadgets, or alone as the guest's script; "other" gets a served vendor's IDs.
set -u
vm=/share/vm
. "$vm/gadget.sh"
[ -d "$CFS/pen" ] || . "$vm/tablets.sh"
COUNT=${NORVEK_BENCH_REPORTS:-3000}
JAR=$vm/norvek-vm-tests.jar:$vm/orvo-standins.jar
gadgets=(pen fam half other)
echo "" >"$CFS/other/UDC" 2>/dev/null
echo 0x4e56 >"$CFS/other/idVendor"
echo 0x0704 >"$CFS/other/idProduct"

run_once() {  # run_once library|bare TABLETS
  local how=$1 n=$2 i args=() pids=()
  rm -f /tmp/sent-* /tmp/recv-* /tmp/bench.out
  for ((i = 0; i < n; i++)); do
    gadget_unplug "${gadgets[i]}"
    gadget_plug "${gadgets[i]}" any || return 1
    local dir=$GADGET_SYSPATH
    if [ "$how" = library ]; then
      args+=("$(printf '%03d/%03d-%04x-%04x-%02x-%02x' "$(cat "$dir/busnum")" "$(cat "$dir/devnum")" \
        "0x$(cat "$dir/idVendor")" "0x$(cat "$dir/idProduct")" "0x$(cat "$dir/bDeviceClass")" \
        "0x$(cat "$dir/bDeviceSubClass")")")
    else
      args+=("$(cat "$dir/busnum")/$(cat "$dir/devnum")")
    fi
  done
  if [ "$how" = library ]; then
    java -cp "$JAR" norvek.vmtests.GuestBenchmark library "$COUNT" "${args[@]}" >/tmp/bench.out 2>/dev/null &
  else
    "$vm/bare_loop" "$COUNT" "${args[@]}" >/tmp/bench.out 2>&1 &
  fi
  local reader=$!
  for _ in $(seq 600); do grep -q ready /tmp/bench.out && break; sleep 0.1; done
  for ((i = 0; i < n; i++)); do
    "$vm/hidg_writer" "$(gadget_hidg "${gadgets[i]}")" 8 "$COUNT" "/tmp/sent-$i" &
    pids+=($!)
  done
  timeout 150 tail --pid="$reader" -f /dev/null
  kill "${pids[@]}" 2>/dev/null
  wait
  java -cp "$JAR" norvek.vmtests.GuestBenchmark stats "$how" "$n" "$COUNT"
}

# Rounds of the two alternate, so that what else the machine does weighs on both alike.
for round in $(seq "${NORVEK_BENCH_ROUNDS:-2}"); do
  for n in 1 4; do
    run_once bare "$n"
    run_once library "$n"
  done
done
exit 0
