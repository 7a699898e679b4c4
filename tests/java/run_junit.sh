#!/usr/bin/env bash
# Runs one JUnit class in a JVM with -Xcheck:jni and fails on any JNI warning it prints.
#   run_junit.sh JAVA CLASSPATH TEST_CLASS [JVM options...]
#
# The library copies every log line to standard error, so a long test prints megabytes of them.
# Of those lines the first 1000 and the last 300 are shown, with a count of the rest, so that
# the JUnit report and anything else the JVM prints stay in view.
#
# A run in which nothing failed but some tests or classes could not run (an assumption that does
# not hold: no display, no AWT, no namespace of its own) exits 77 (CTest: skipped) with the
# reasons; a wrapper of the JVM may exit 77 itself when it cannot make what the test needs.
set -u
java=$1 classpath=$2 test_class=$3
shift 3
flags=$(mktemp)
aborted=$(mktemp)
trap 'rm -f "$flags" "$aborted"' EXIT

"$java" -Xcheck:jni "$@" -cp "$classpath" org.junit.platform.console.ConsoleLauncher \
  --disable-banner --disable-ansi-colors --fail-if-no-tests --details=tree \
  --select-class "$test_class" 2>&1 |
  awk -v flags="$flags" -v aborted="$aborted" -v head=1000 -v tail=300 '
    /WARNING in native method|FATAL ERROR in native method|WARNING: JNI/ { print "jni" > flags }
    / Assumption failed: / { reason = $0; sub(/^.* Assumption failed: /, "", reason); print reason > aborted }
    /^\[ *[0-9]+ (containers|tests) (aborted|failed) *\]$/ { if ($2 > 0) print $3 " " $4 > flags }
    /^[^ :]+\[[0-9]+\]: (NORVEK|SHAREDMEMORY): / {
      if (++logged <= head) { print; next }
      ring[logged % tail] = $0
      next
    }
    { print }
    END {
      if (logged > head) {
        kept = logged - head < tail ? logged - head : tail
        printf "[run_junit.sh: %d library log lines left out; the last %d follow]\n", logged - head - kept, kept
        for (i = logged - kept + 1; i <= logged; i++) print ring[i % tail]
      }
    }'
status=${PIPESTATUS[0]}
if grep -qx jni "$flags"; then
  echo "run_junit.sh: the JVM reported JNI warnings (see above)" >&2
  exit 1
fi
if [ "$status" -eq 0 ] && grep -q aborted "$flags" && ! grep -q failed "$flags"; then
  sort -u "$aborted" | while IFS= read -r reason; do
    echo "run_junit.sh: skipped: $reason" >&2
  done
  exit 77
fi
exit "$status"
