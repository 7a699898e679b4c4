#!/usr/bin/env bash
# Stands in for the JVM: runs $NORVEK_SHM_JAVA with the given arguments in a new user and IPC
# namespace, where the test may choose the identifier of the next segment. Without user
# namespaces it runs the JVM as it is, and the tests that need the namespace skip themselves.
set -u
java=${NORVEK_SHM_JAVA:?NORVEK_SHM_JAVA names the JVM}
if unshare --user --map-root-user --ipc true 2>/dev/null; then
  exec unshare --user --map-root-user --ipc -- "$java" -Dnorvek.shm.privateIpc=true "$@"
fi
exec "$java" "$@"
