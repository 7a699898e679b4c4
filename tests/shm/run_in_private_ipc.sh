#!/usr/bin/env bash
# Stands in for the JVM: runs $NORVEK_SHM_JAVA with the given arguments in a new user and IPC
# namespace, where the test may choose the identifier of the next segment. Where this process
# may not make them it runs nothing and exits 77 (CTest: skipped): the run outside the namespace
# is a test of its own.
set -u
java=${NORVEK_SHM_JAVA:?NORVEK_SHM_JAVA names the JVM}
if ! why=$(unshare --user --map-root-user --ipc true 2>&1); then
  echo "run_in_private_ipc.sh: skipped: this process may not make a user and IPC namespace" \
       "(${why:-unshare --user --ipc failed})" >&2
  exit 77
fi
exec unshare --user --map-root-user --ipc -- "$java" -Dnorvek.shm.privateIpc=true "$@"
