#!/bin/bash
# The guest's benchmark (figures only, no verdict): reports a second and the delay from the
# gadget's write to the reader, for the library (GuestBenchmark) and a bare libusb loop
# (bare_loop) on the same gadgets, written by hidg_writer: the f_hid tablets of tablets.sh (high
# speed, bInterval 4), 1 and 4 (f_hid's most), and the FunctionFS tablets of ffs_bench_tablet
# with bInterval 1, one on each of the eight UDCs, 1 and 8, at high speed (125 us) and at full
# speed (1 ms). Run by usb_tests.sh after its tests, on its gadgets, or alone as the guest's
# script; "other" gets a served vendor's IDs. A reader that does not end well (the JVM under TCG
# once died of SIGILL in compiled code) makes its row "failed", and the rest goes on; the rows
# are printed at the end. NORVEK_BENCH_REPORTS (3000) is each f_hid tablet's count,
# NORVEK_BENCH_FFS_REPORTS (1000) each FunctionFS tablet's.
set -u
vm=/share/vm
. "$vm/gadget.sh"
[ -d "$CFS/pen" ] || . "$vm/tablets.sh"
HID_COUNT=${NORVEK_BENCH_REPORTS:-3000}
FFS_COUNT=${NORVEK_BENCH_FFS_REPORTS:-1000}
JAR=$vm/norvek-vm-tests.jar:$vm/orvo-standins.jar
RUNS=/tmp/bench-runs
get() { read -r "$1" <"$2" || true; }  # get VAR FILE: its first line, with no process started
hid=(pen fam half other)
ffs=()
declare -A node syspath  # each tablet's report node (f_hid's once plugged); its host device
echo "" >"$CFS/other/UDC" 2>/dev/null
echo 0x4e56 >"$CFS/other/idVendor"
echo 0x0704 >"$CFS/other/idProduct"
for i in $(seq 0 7); do
  ffs+=("bench$i")
  node[bench$i]=/dev/ffs-bench$i/ep1
  [ -d "$CFS/bench$i" ] ||
    gadget_add_ffs "bench$i" "$i" 0x4e56 0x0704 "Norvek guest" "Pen bench$i" ffs_bench_tablet 1
done
started=$SECONDS

# plug_only SPEED GADGET...: these gadgets plugged (at SPEED, a max_speed: full-speed or
# high-speed, where given) and every other one unplugged; one already plugged at that speed stays
# so. Binds and unbinds go out together, since each takes a while under TCG.
plug_only() {
  local speed=$1 g udc now off=()
  shift
  for g in /run/gadgets/*; do
    g=${g##*/}
    get udc "$CFS/$g/UDC"
    [ -n "$udc" ] || continue
    get now "$CFS/$g/max_speed"
    [[ " $* " == *" $g "* ]] && [[ -z $speed || $now == "$speed" ]] && continue
    echo "" >"$CFS/$g/UDC"
    off+=("$g")
  done
  for g in "${off[@]}"; do
    unset "syspath[$g]"
    gadget_unplug "$g" || return 1
  done
  for g in "$@"; do
    get udc "$CFS/$g/UDC"
    [ -z "$udc" ] || continue
    [ -z "$speed" ] || echo "$speed" >"$CFS/$g/max_speed"
    get udc "/run/gadgets/$g"
    echo "dummy_udc.$udc" >"$CFS/$g/UDC"
  done
  for g in "$@"; do
    [ -e "${syspath[$g]:-/none}" ] && continue
    gadget_plug "$g" any || return 1
    syspath[$g]=$GADGET_SYSPATH
  done
}

run=0
run_once() {  # run_once library|bare f_hid|full-speed|high-speed TABLETS
  local how=$1 kind=$2 n=$3 i g f args=() pids=() names count dir label status=0
  run=$((run + 1))
  printf -v dir '%s/%02d' "$RUNS" "$run"
  mkdir -p "$dir"
  rm -f /tmp/sent-* /tmp/recv-* /tmp/reader.out
  if [ "$kind" = f_hid ]; then
    names=("${hid[@]:0:n}") count=$HID_COUNT label=f_hid
    plug_only "" "${names[@]}" || echo "the gadgets did not plug" >"$dir/failed"
  else
    names=("${ffs[@]:0:n}") count=$FFS_COUNT label="ffs $kind"
    plug_only "$kind" "${names[@]}" || echo "the gadgets did not plug" >"$dir/failed"
  fi
  # The label names the function and what the host made of the first tablet: its speed (Mbit/s)
  # and its endpoint's interval.
  if [ ! -e "$dir/failed" ]; then
    local host=${syspath[${names[0]}]} mbits interval
    get mbits "$host/speed"
    get interval "$host/${host##*/}:1.0/ep_81/interval"
    label="${label% *} ${mbits}M $interval"
  fi
  echo "$how $n $count $label" >"$dir/run"
  [ -e "$dir/failed" ] && return
  local bus dev vid pid class subclass key
  for g in "${names[@]}"; do
    for f in bus:busnum dev:devnum vid:idVendor pid:idProduct class:bDeviceClass \
             subclass:bDeviceSubClass; do
      get "${f%%:*}" "${syspath[$g]}/${f#*:}"
    done
    if [ "$how" = library ]; then
      printf -v key '%03d/%03d-%04x-%04x-%02x-%02x' "$bus" "$dev" "0x$vid" "0x$pid" "0x$class" \
        "0x$subclass"
      args+=("$key")
    else
      args+=("$bus/$dev")
    fi
  done
  if [ "$how" = library ]; then
    java -cp "$JAR" norvek.vmtests.GuestBenchmark library "$count" "${args[@]}" >/tmp/reader.out 2>&1 &
  else
    "$vm/bare_loop" "$count" "${args[@]}" >/tmp/reader.out 2>&1 &
  fi
  local reader=$!
  local lines=()
  for _ in $(seq 600); do
    mapfile -t lines </tmp/reader.out
    [[ " ${lines[*]} " == *" ready "* ]] && break
    kill -0 "$reader" 2>/dev/null || break
    sleep 0.1
  done
  for ((i = 0; i < n; i++)); do
    g=${names[i]}
    [ -n "${node[$g]:-}" ] || node[$g]=$(gadget_hidg "$g")
    "$vm/hidg_writer" "${node[$g]}" 8 "$count" "/tmp/sent-$i" &
    pids+=($!)
  done
  if ! timeout 150 tail --pid="$reader" -f /dev/null; then
    kill "$reader" 2>/dev/null
    echo "the reader did not end in 150 s" >"$dir/failed"
  fi
  wait "$reader" || status=$?
  [ "$status" -eq 0 ] || [ -e "$dir/failed" ] || {
    echo "the reader ended with status $status$(grep -m1 -o ' SIG[A-Z]*' /tmp/reader.out)" >"$dir/failed"
  }
  kill "${pids[@]}" 2>/dev/null
  wait "${pids[@]}" 2>/dev/null
  mv /tmp/sent-* /tmp/recv-* "$dir/" 2>/dev/null
}

# Rounds of the two alternate, so that what else the machine does weighs on both alike.
rm -rf "$RUNS"
for round in $(seq "${NORVEK_BENCH_ROUNDS:-2}"); do
  for setup in "f_hid 1" "f_hid 4" "high-speed 1" "high-speed 8" "full-speed 8" "full-speed 1"; do
    run_once bare $setup
    run_once library $setup
  done
done
# The figures of every run by one JVM (tried twice: it too may die of the emulator).
java -cp "$JAR" norvek.vmtests.GuestBenchmark stats "$RUNS"/* ||
  java -cp "$JAR" norvek.vmtests.GuestBenchmark stats "$RUNS"/* ||
  echo "[bench] the figures could not be computed"
echo "[bench] $run runs in $((SECONDS - started)) s"
exit 0
