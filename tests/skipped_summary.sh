#!/usr/bin/env bash
# Lists the tests that CTest skipped in the given build directories, each with the lines that
# say why, so that the end of a run shows what it did not test.
#   tests/skipped_summary.sh [--since EPOCH_SECONDS] BUILD_DIR...
#
# The names come from CTest's own list ("The following tests did not run:"), which run_ctest.sh
# keeps beside the test log; the reasons from the test's output in LastTest.log: the lines
# "<script>: skipped: ..." (the convention of the test scripts and run_junit.sh) and the message
# of a GoogleTest skip. With --since, build directories whose last run is older are left out.
set -u
since=0
if [ "${1:-}" = --since ]; then
  since=$2
  shift 2
fi

printed=0
for dir in "$@"; do
  console=$dir/Testing/Temporary/LastTestConsole.log
  log=$dir/Testing/Temporary/LastTest.log
  [ -f "$console" ] && [ -f "$log" ] || continue
  [ "$(stat -c %Y "$console")" -ge "$since" ] || continue
  awk -v dir="$dir" '
    FNR == NR {
      if ($0 ~ /^The following tests did not run:/) listing = 1
      else if (listing && $0 ~ /^\t/) {
        line = $0
        # "<n> - <name> (Skipped)", in newer CTest versions with the labels of the test after it
        if (sub(/ \(Skipped\)( .*)?$/, "", line)) { sub(/^\t *[0-9]+ - /, "", line); skipped[line] = 1; order[++n] = line }
      } else listing = 0
      next
    }
    /^[0-9]+\/[0-9]+ Test: / { name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name); inside = 0; next }
    /^Output:$/ { inside = (name in skipped); getline; next }
    /^<end of output>$/ { inside = 0; next }
    inside {
      if (gtest) { why[name] = why[name] "\n      " $0; gtest = 0; next }
      if ($0 ~ /: Skipped$/) { gtest = 1; next }
      if ($0 ~ /^[A-Za-z0-9_.-]+: skipped: / && index(why[name], $0) == 0) why[name] = why[name] "\n      " $0
    }
    END {
      if (n == 0) exit 1
      # One entry per reason, with every test it holds for (the same test on other JVMs).
      for (i = 1; i <= n; i++) {
        t = order[i]
        r = (t in why) ? why[t] : "\n      (no reason given)"
        if (r in names) names[r] = names[r] ", " t
        else { reasons[++k] = r; names[r] = t }
      }
      printf "Skipped in %s (%d):\n", dir, n
      for (i = 1; i <= k; i++) printf "  %s%s\n", names[reasons[i]], reasons[i]
    }' "$console" "$log" && printed=1
done
if [ $printed = 0 ]; then
  echo "No test was skipped."
fi
exit 0
