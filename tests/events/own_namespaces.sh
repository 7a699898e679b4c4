# Sourced by the scripts that run a display server of their own (with_xvfb.sh --private,
# with_compositor.sh).
#   run_in_own_namespaces SCRIPT WHAT COMMAND...
# Run outside them, it execs COMMAND in private mount, network and PID namespaces (whatever is
# left running there ends with it), with NORVEK_OWN_NAMESPACES=1 so that the script knows it is
# inside; where this process may not make them, it exits 77 (CTest: skipped), saying that WHAT
# needs them. Inside, it returns.
run_in_own_namespaces() {
  local script=$1 what=$2
  shift 2
  [ "${NORVEK_OWN_NAMESPACES:-}" = 1 ] && return 0
  local namespaces=(unshare -mnp --fork --kill-child --mount-proc --propagation private) why
  if ! why=$(LD_PRELOAD= "${namespaces[@]}" true 2>&1); then
    echo "$script: skipped: $what needs private mount, network and PID namespaces, which this" \
         "process may not make (${why:-unshare -mnp failed})" >&2
    exit 77
  fi
  NORVEK_OWN_NAMESPACES=1 exec "${namespaces[@]}" "$@"
}
