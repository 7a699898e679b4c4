#!/bin/bash
# The Java tests of a build on the guest's own kernel (an ARM build's on a real ARM kernel, where
# its pass under qemu-user runs them on the machine's x86_64 kernel): CTest of the build, shared
# at its own path as the source tree is, so that the tests' recorded paths hold. Its arguments
# (run_vm.sh's ARGs) go to CTest; none: the Java tests of the ARM passes (label java, without
# the benchmarks and tests/cross/left_out.tests). Status 0 when every test passed or skipped.
set -u
vm=/share/vm
step() { echo "[guest $(cut -d' ' -f1 /proc/uptime) s] $*"; }
share() {
  mkdir -p "$2" && mount -t 9p -o "trans=virtio,version=9p2000.L,msize=1048576${3:+,$3}" "$1" "$2"
}
share source "$NORVEK_VM_SOURCE" ro || exit 1
share build "$NORVEK_VM_BUILD" || exit 1
# A cross build runs its test programs through qemu-user (CTest's test discovery of GoogleTest
# programs too); here they are native, so the emulator it names only runs them.
emulator=$(sed -n 's/^NORVEK_CROSS_EMULATOR:FILEPATH=//p' "$NORVEK_VM_BUILD/CMakeCache.txt")
if [ -n "$emulator" ] && [ ! -e "$emulator" ]; then
  printf '#!/bin/sh\nexec "$@"\n' >"$emulator" && chmod +x "$emulator"
fi
# The JUnit launcher the tests name, where this machine's junit5 package has it.
install -D -m 644 "$vm/junit-platform-console-standalone.jar" /usr/share/java/junit-platform-console-standalone.jar

args=()
[ -f "$vm/args" ] && mapfile -t args <"$vm/args"
if [ ${#args[@]} -eq 0 ]; then
  args=(-L java -LE benchmark -E "$(grep -v '^\s*\(#\|$\)' "$NORVEK_VM_SOURCE/tests/cross/left_out.tests" | paste -sd'|')")
fi
step "ctest ${args[*]}"
ctest --test-dir "$NORVEK_VM_BUILD" -j "$(nproc)" --output-on-failure "${args[@]}"
status=$?
step "done"
exit $status
