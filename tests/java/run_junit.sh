#!/usr/bin/env bash
# Runs one JUnit class in a JVM with -Xcheck:jni and fails on any JNI warning it prints. A class
# with tests aborted by their assumptions and none failed exits with 77, which CTest reports as
# skipped (the tree above says which tests ran and why the others did not).
#   run_junit.sh JAVA CLASSPATH TEST_CLASS [JVM options...]
#
# The library copies every log line to standard error, so a long test prints megabytes of them.
# Of those lines the first 1000 and the last 300 are shown, with a count of the rest, so that
# the JUnit report and anything else the JVM prints stay in view.
set -u
java=$1 classpath=$2 test_class=$3
shift 3
flags=$(mktemp)
skipped=$(mktemp)
trap 'rm -f "$flags" "$skipped"' EXIT

"$java" -Xcheck:jni "$@" -cp "$classpath" org.junit.platform.console.ConsoleLauncher \
  --disable-banner --disable-ansi-colors --fail-if-no-tests --details=tree \
  --select-class "$test_class" 2>&1 |
  awk -v flags="$flags" -v skipped="$skipped" -v head=1000 -v tail=300 '
    /WARNING in native method|FATAL ERROR in native method|WARNING: JNI/ { print "jni" > flags }
    /^\[ *[0-9]+ tests (successful|failed|aborted) *\]$/ { count[$4] = $2 }
    /^[^ :]+\[[0-9]+\]: (NORVEK|SHAREDMEMORY): / {
      if (++logged <= head) { print; next }
      ring[logged % tail] = $0
      next
    }
    { print }
    END {
      if (count["aborted"] > 0 && count["failed"] == 0)
        print "aborted" > skipped
      if (logged > head) {
        kept = logged - head < tail ? logged - head : tail
        printf "[run_junit.sh: %d library log lines left out; the last %d follow]\n", logged - head - kept, kept
        for (i = logged - kept + 1; i <= logged; i++) print ring[i % tail]
      }
    }'
status=${PIPESTATUS[0]}
if [ -s "$flags" ]; then
  echo "run_junit.sh: the JVM reported JNI warnings (see above)" >&2
  exit 1
fi
if [ "$status" -eq 0 ] && [ -s "$skipped" ]; then
  echo "run_junit.sh: tests of $test_class were aborted by their assumptions: skipped" >&2
  exit 77
fi
exit "$status"
