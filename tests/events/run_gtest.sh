#!/usr/bin/env bash
# Runs a GoogleTest program whose cases share one process (and one JVM) as one CTest test.
#   run_gtest.sh PROGRAM [ARGS...]
# A run in which nothing failed but some case skipped exits 77 (CTest: skipped); GoogleTest's
# skip message stays in the output as the reason. A failure always wins over a skip, which CTest's
# SKIP_REGULAR_EXPRESSION would not do: it is looked at before the exit status.
set -u
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$@" 2>&1 | tee "$out"
status=${PIPESTATUS[0]}
if [ "$status" -eq 0 ] && grep -q '^\[  SKIPPED \] [0-9]* tests\?,' "$out"; then
  exit 77
fi
exit "$status"
