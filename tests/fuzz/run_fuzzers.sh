#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in their own build directory and runs each for a
# bounded time on a copy of its committed corpus (the committed one stays as it is).
#
#   tests/fuzz/run_fuzzers.sh [seconds per target]     default 20
#
# Environment: NORVEK_FUZZ_BUILD_DIR (default build-fuzz), NORVEK_FUZZ_MAX_LEN (default 512).
# Exits non-zero when a target crashes, trips a check or a sanitizer, or fails to build;
# the crashing input is left in the build directory's fuzz/artifacts.
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds=${1:-20}
build=${NORVEK_FUZZ_BUILD_DIR:-build-fuzz}
max_len=${NORVEK_FUZZ_MAX_LEN:-512}
targets=(report_descriptor_fuzz device_query_fuzz device_key_fuzz)

CC=clang CXX=clang++ cmake -S . -B "$build" -DNORVEK_FUZZ=ON -DNORVEK_BUILD_TESTS=OFF \
  -DNORVEK_SANITIZE= -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target norvek_fuzzers

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

work="$build/fuzz/work"
artifacts="$build/fuzz/artifacts"
status=0
for target in "${targets[@]}"; do
  rm -rf "${work:?}/$target"
  mkdir -p "$work/$target" "$artifacts/$target"
  cp tests/fuzz/corpus/"$target"/* "$work/$target/"
  echo "== $target: ${seconds}s"
  log="$build/fuzz/$target.log"
  if "$build/fuzz/$target" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 \
       -print_final_stats=1 -artifact_prefix="$artifacts/$target/" "$work/$target" >"$log" 2>&1 \
     && ! grep -q "runtime error:\|ERROR: AddressSanitizer\|ERROR: libFuzzer" "$log"; then
    grep -E "^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)|^Done" "$log" || true
  else
    status=1
    echo "!! $target failed; the log follows, the input is in $artifacts/$target" >&2
    tail -n 60 "$log" >&2
  fi
done
exit "$status"
