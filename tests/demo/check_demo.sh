#!/usr/bin/env bash
# Runs the demo against the virtual pen tablet (java/sample/run-demo.sh) and checks what it
# prints and the picture it writes.
#   check_demo.sh BUILD_DIR OUT_DIR JAVA
# Skipped (77) under an emulator whose JVM cannot list directories (NORVEK_EMULATOR_LIMITS).
set -u
build=$1 out=$2 java=$3
case ",${NORVEK_EMULATOR_LIMITS:-}," in
  *,dir64,*) echo "check_demo.sh: skipped: under the emulator its JVM cannot list the" \
                  "directories of a 64-bit file system (Value too large for defined data type)" >&2
             exit 77 ;;
esac
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$out"
mkdir -p "$out"
log=$out/demo-output.txt
NORVEK_DEMO=virtual NORVEK_DEMO_OUT="$out" NORVEK_DEMO_JAVA_OPTS=-Xcheck:jni \
  "$here/../../java/sample/run-demo.sh" "$build" >"$log" 2>&1
status=$?
cat "$log"
fail() { echo "check_demo.sh: $*" >&2; exit 1; }
[ $status -eq 0 ] || fail "the demo ended with status $status"
if grep -E -q "WARNING in native method|FATAL ERROR in native method|WARNING: JNI" "$log"; then
  fail "the JVM reported JNI warnings"
fi

value() { sed -n "s/^  $1  *\([0-9][0-9]*\).*/\1/p" "$log" | tail -1; }
sent=$(value "reports the tablet sent")
read=$(value "reports read")
rate=$(value "reports per second")
hotplug=$(value "hot-plug calls")
open=$(value "time to open")
[ -n "$sent" ] && [ -n "$read" ] && [ -n "$rate" ] && [ -n "$hotplug" ] && [ -n "$open" ] \
  || fail "the summary is incomplete"
grep -q '^Device list text: "001/007-' "$log" || fail "no device list text with the tablet's key"
grep -q '^  largest X, Y      21600, 13500$' "$log" || fail "largest X and Y are not 21600, 13500"
grep -q '^  command 02 01 00 00 00 00 00 00: sent$' "$log" || fail "the command was not sent"
[ "$sent" -gt 1000 ] || fail "the tablet sent only $sent reports"
[ "$read" -eq "$sent" ] || fail "read $read reports of the $sent sent"
# The tablet sends 250 reports per second; the sample must keep up with it.
[ "$rate" -ge 150 ] && [ "$rate" -le 350 ] || fail "$rate reports per second, not about 250"
[ "$hotplug" -ge 1 ] || fail "no hot-plug call"
[ "$open" -ge 1000 ] || fail "opening took $open ms, less than the library's one second"

png=$out/pen-trace.png
grep -q "^Picture of the pen's trace: $png (960 x 600)$" "$log" || fail "the picture's path is not printed"
[ -s "$png" ] || fail "$png is missing"
"$java" "$here/CheckPicture.java" "$png" 960 600 || fail "$png is not the expected picture"
echo "check_demo.sh: all good"
