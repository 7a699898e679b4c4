#!/usr/bin/env bash
# Stands in for the JVM: runs $NORVEK_SHM_JAVA with the given arguments in an IPC namespace of
# its own (a new user namespace too unless this process may make one directly, as root may even
# in a chroot, where no user namespace can be made), where the test may choose the identifier of
# the next segment. Where this process may make neither, it runs nothing and exits 77 (CTest:
# skipped): the run outside the namespace is a test of its own.
set -u
java=${NORVEK_SHM_JAVA:?NORVEK_SHM_JAVA names the JVM}
if unshare --ipc true 2>/dev/null; then
  exec unshare --ipc -- "$java" -Dnorvek.shm.privateIpc=true "$@"
fi
if ! why=$(LD_PRELOAD= unshare --user --map-root-user --ipc true 2>&1); then
  echo "run_in_private_ipc.sh: skipped: this process may make no IPC namespace, nor a user" \
       "namespace for one (${why:-unshare --user --ipc failed})" >&2
  exit 77
fi
exec unshare --user --map-root-user --ipc -- "$java" -Dnorvek.shm.privateIpc=true "$@"
