#!/usr/bin/env bash
# Runs the tests of one build directory side by side, keeps CTest's console report beside its
# log (for tests/skipped_summary.sh) and, when a test failed, ends with tests/failure_digest.sh.
# A selection that holds no test is an error, not a pass.
#   tests/run_ctest.sh BUILD_DIR [ctest options...]
set -uo pipefail
here=$(dirname "$0")
dir=$1
shift
n=$(nproc)
mkdir -p "$dir/Testing/Temporary"
ctest --test-dir "$dir" -j $((n < 4 ? 8 : n * 2)) --output-on-failure --no-tests=error "$@" 2>&1 |
  tee "$dir/Testing/Temporary/LastTestConsole.log"
status=${PIPESTATUS[0]}
[ "$status" -eq 0 ] || "$here/failure_digest.sh" "$dir"
exit "$status"
