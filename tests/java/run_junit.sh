#!/usr/bin/env bash
# Runs one JUnit class in a JVM with -Xcheck:jni and fails on any JNI warning it prints.
#   run_junit.sh JAVA CLASSPATH TEST_CLASS [JVM options...]
set -u
java=$1 classpath=$2 test_class=$3
shift 3
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$java" -Xcheck:jni "$@" -cp "$classpath" org.junit.platform.console.ConsoleLauncher \
  --disable-banner --disable-ansi-colors --fail-if-no-tests --details=tree \
  --select-class "$test_class" >"$out" 2>&1
status=$?
cat "$out"
if grep -E -q "WARNING in native method|FATAL ERROR in native method|WARNING: JNI" "$out"; then
  echo "run_junit.sh: the JVM reported JNI warnings (see above)" >&2
  exit 1
fi
exit $status
