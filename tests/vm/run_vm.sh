#!/usr/bin/env bash
# run_vm.sh BUILD_DIR SCRIPT: boots a QEMU x86_64 guest on Debian's own kernel of this release,
# with the built package installed in it and the programs of BUILD_DIR/tests/vm, runs
# tests/vm/guest/SCRIPT there as its init's work and powers it off; the guest's output is
# printed, its status is this script's. Exit 77 (the reason on stderr) where QEMU cannot start
# or the kernel cannot be fetched.
#   NORVEK_VM_CACHE  where the kernel and the guest's root are kept (/var/cache/norvek-vm)
#   NORVEK_VM_ACCEL  tcg or kvm (default: kvm only where it boots this kernel, else tcg)
#   NORVEK_VM_KEEP   a folder that receives the guest's results and console log
#   NORVEK_VM_BENCH=0 leaves the benchmark out; NORVEK_BENCH_ROUNDS (2), NORVEK_BENCH_REPORTS
#                    (3000 a tablet) shape it
set -euo pipefail
build=$(cd "$1" && pwd)
script=$2
here=$(cd "$(dirname "$0")" && pwd)
cache=${NORVEK_VM_CACHE:-/var/cache/norvek-vm}
mkdir -p "$cache" 2>/dev/null || cache=${XDG_CACHE_HOME:-$HOME/.cache}/norvek-vm
started=$SECONDS

skip() { echo "tests/vm skipped: $*" >&2; exit 77; }
command -v qemu-system-x86_64 >/dev/null || skip "qemu-system-x86_64 is not installed (package qemu-system-x86)"
qemu-system-x86_64 -version >/dev/null 2>&1 || skip "qemu-system-x86_64 does not start: $(qemu-system-x86_64 -version 2>&1 | head -1)"
[ "$(uname -m)" = x86_64 ] || skip "the guest is an x86_64 machine and this is $(uname -m)"
[ -f "$here/guest/$script" ] || { echo "no guest script $script" >&2; exit 2; }

status=0
kernel=$("$here/fetch_kernel.sh" "$cache") || status=$?
[ "$status" -eq 0 ] || { [ "$status" -eq 77 ] && skip "the kernel cannot be fetched"; exit "$status"; }
initrd=$(ls "$kernel"/initrd-*.cpio)
root=$("$here/make_root.sh" "$cache")
echo "[vm] kernel and root ready after $((SECONDS - started)) s"

share=$(mktemp -d /tmp/norvek-vm.XXXXXX)
trap 'rm -rf "$share"' EXIT
mkdir -p "$share/vm" "$share/stage" "$share/results"
cp -a "$here/guest/." "$share/vm/"
# The guest's programs and tests from the build, what they read of the source tree, busybox for
# its syslogd.
[ -d "$build/tests/vm/guest" ] || { echo "$build has no tests/vm/guest: build it first" >&2; exit 1; }
cp -a "$build/tests/vm/guest/." "$share/vm/"
cp "$build/java/orvo-standins.jar" /usr/share/java/junit-platform-console-standalone.jar \
  "$here/../java/run_junit.sh" "$here/../../docs/system-log.md" "$share/vm/"
cp -r "$here/../fuzz/corpus/report_descriptor_fuzz" "$share/vm/corpus"
cp "$(command -v busybox || echo /bin/busybox)" "$share/vm/busybox"
# The settings the guest's scripts take from this side.
for setting in NORVEK_VM_BENCH NORVEK_BENCH_ROUNDS NORVEK_BENCH_REPORTS; do
  [ -z "${!setting:-}" ] || printf 'export %s=%q\n' "$setting" "${!setting}"
done >"$share/vm/settings"
DESTDIR="$share/stage" cmake --install "$build" >/dev/null
# The package's udev rules go where this guest's udevd reads them (/usr/lib/udev/rules.d on a
# merged-/usr system).
find "$share/stage" -name '*.rules' -path '*rules.d*' -print >"$share/vm/installed_rules"

accel=${NORVEK_VM_ACCEL:-$("$here/probe_accel.sh" "$cache" "$kernel")}
cpu=max
[ "$accel" = kvm ] && cpu=host
console="$share/console.log"
echo "[vm] booting ($accel, 2 CPUs) for $script"
qstatus=0
timeout "${NORVEK_VM_TIMEOUT:-900}" qemu-system-x86_64 -accel "$accel" -cpu "$cpu" -m 2G -smp 2 \
  -display none -monitor none -serial "file:$console" -no-reboot \
  -kernel "$kernel/vmlinuz" -initrd "$initrd" \
  -append "console=ttyS0 quiet panic=-1 norvek.script=$script" \
  -drive "file=$root,if=virtio,format=raw" -snapshot \
  -virtfs "local,path=$share,mount_tag=share,security_model=none" \
  -virtfs "local,path=$kernel/lib/modules,mount_tag=kernel,security_model=none,readonly=on" \
  -nic none || qstatus=$?
if [ -n "${NORVEK_VM_KEEP:-}" ]; then
  mkdir -p "$NORVEK_VM_KEEP"
  cp -a "$share/results/." "$NORVEK_VM_KEEP/"
  if [ -f "$console" ]; then cp "$console" "$NORVEK_VM_KEEP/"; fi
fi
cat "$share/results/guest.log" 2>/dev/null || true
echo "[vm] guest ended after $((SECONDS - started)) s in all"
if [ ! -s "$share/results/status" ]; then
  [ "$qstatus" -eq 124 ] && echo "[vm] the guest did not power off in time" >&2
  echo "[vm] the guest gave no status; its console:" >&2
  tail -40 "$console" >&2 || true
  exit 1
fi
exit "$(cat "$share/results/status")"
