#!/usr/bin/env bash
# The end of each failed test's output once more, after CTest's summary, and last of all the
# lines that say why it failed (assertions, exceptions, sanitizer and JNI reports), so that the
# last screen of a long run tells the story.
#   tests/failure_digest.sh BUILD_DIR
set -u
log=$1/Testing/Temporary/LastTest.log
[ -f "$log" ] || exit 0
awk -v lines=40 -v keys=15 '
  /^[0-9]+\/[0-9]+ Test: / { name = $3; n = 0; k = 0; inside = 0; next }
  /^Output:$/ { inside = 1; getline; next }
  /^<end of output>$/ { inside = 0; next }
  inside {
    buf[n++ % lines] = $0
    if ($0 ~ /=>|✘|Exception|Error|FAILED|Failure|FATAL|WARNING|Sanitizer|[Tt]imeout/) key[k++ % keys] = $0
    next
  }
  /^Test Failed/ {
    printf "==== %s failed; the end of its output:\n", name
    for (i = (n > lines ? n - lines : 0); i < n; i++) print buf[i % lines]
    printf "==== %s failed; why:\n", name
    for (i = (k > keys ? k - keys : 0); i < k; i++) print key[i % keys]
  }' "$log"
