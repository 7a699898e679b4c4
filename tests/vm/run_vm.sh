#!/usr/bin/env bash
# run_vm.sh [--arch ARCH] BUILD_DIR SCRIPT [ARG...]: boots a QEMU guest of the Debian architecture ARCH
# (amd64, arm64 or armhf; default this machine's) on Debian's own kernel of this release, with
# the built package installed in it and the programs of BUILD_DIR/tests/vm (a build for ARCH:
# build-arm64 and build-armhf of tests/cross/run_cross.sh for the ARM guests), runs
# tests/vm/guest/SCRIPT there as its init's work (the ARGs in /share/vm/args, one a line; the
# source tree and BUILD_DIR are shared at their own paths, NORVEK_VM_SOURCE and NORVEK_VM_BUILD,
# for guest/java_tests.sh) and powers it off; the guest's output is
# printed, its status is this script's. Exit 77 (the reason on stderr) where QEMU cannot start
# or the kernel cannot be fetched.
#   amd64: qemu-system-x86_64 (pc, -cpu max, or kvm's -cpu host), linux-image-amd64
#   arm64: qemu-system-aarch64 -M virt -cpu neoverse-n1, linux-image-arm64
#   armhf: qemu-system-arm -M virt -cpu cortex-a15, linux-image-armmp-lpae
#   NORVEK_VM_CACHE  where the kernels and the guests' roots are kept (/var/cache/norvek-vm)
#   NORVEK_VM_ACCEL  tcg or kvm (default: kvm only for this machine's architecture and where it
#                    boots this kernel, else tcg)
#   NORVEK_VM_KEEP   a folder that receives the guest's results and console log
#   NORVEK_VM_BENCH=0 leaves the benchmark out; NORVEK_BENCH_ROUNDS (2), NORVEK_BENCH_REPORTS
#                    (3000 an f_hid tablet), NORVEK_BENCH_FFS_REPORTS (1000 a FunctionFS tablet)
#                    shape it
#   NORVEK_VM_TCG_THREADS  single (one host thread runs the guest's CPUs in turn; amd64's
#                    default) or multi (a thread each; the ARM guests' default)
set -euo pipefail
host_arch=$(dpkg --print-architecture)
arch=$host_arch
if [ "${1:-}" = --arch ]; then arch=$2; shift 2; fi
if [ ! -d "$1" ] && [ "$arch" != "$host_arch" ]; then
  echo "tests/vm skipped: no $arch build in $1 (its pass did not build it)" >&2; exit 77
fi
build=$(cd "$1" && pwd)
script=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
source_tree=$(cd "$here/../.." && pwd)
cache=${NORVEK_VM_CACHE:-/var/cache/norvek-vm}
mkdir -p "$cache" 2>/dev/null || cache=${XDG_CACHE_HOME:-$HOME/.cache}/norvek-vm
started=$SECONDS

# Under TCG an ARMv8.2 CPU without pointer authentication: Debian 13 builds its arm64 packages
# with branch protection, which -cpu max emulates 20% to 2.8 times slower.
case $arch in
  amd64) qemu=qemu-system-x86_64 qemu_pkg=qemu-system-x86 machine=(-machine pc) cpu=max console=ttyS0 elf_machine=x86-64 ;;
  arm64) qemu=qemu-system-aarch64 qemu_pkg=qemu-system-arm machine=(-machine virt) cpu=neoverse-n1 console=ttyAMA0 elf_machine=aarch64 ;;
  armhf) qemu=qemu-system-arm qemu_pkg=qemu-system-arm machine=(-machine virt) cpu=cortex-a15 console=ttyAMA0 elf_machine='32-bit.*ARM' ;;
  *) echo "no guest for the architecture $arch (amd64, arm64, armhf)" >&2; exit 2 ;;
esac

skip() { echo "tests/vm skipped: $*" >&2; exit 77; }
command -v "$qemu" >/dev/null || skip "$qemu is not installed (package $qemu_pkg)"
"$qemu" -version >/dev/null 2>&1 || skip "$qemu does not start: $("$qemu" -version 2>&1 | head -1)"
[ -f "$here/guest/$script" ] || { echo "no guest script $script" >&2; exit 2; }

status=0
kernel=$("$here/fetch_kernel.sh" "$cache" "$arch") || status=$?
[ "$status" -eq 0 ] || { [ "$status" -eq 77 ] && skip "the $arch kernel cannot be fetched"; exit "$status"; }
initrd=$(ls "$kernel"/initrd-*.cpio)
root=$("$here/make_root.sh" "$cache" "$arch")
echo "[vm] $arch kernel and root ready after $((SECONDS - started)) s"

share=$(mktemp -d /tmp/norvek-vm.XXXXXX)
trap 'rm -rf "$share"' EXIT
mkdir -p "$share/vm" "$share/stage" "$share/results"
cp -a "$here/guest/." "$share/vm/"
# The guest's programs and tests from the build, what they read of the source tree, busybox for
# its syslogd.
[ -d "$build/tests/vm/guest" ] || { echo "$build has no tests/vm/guest: build it first" >&2; exit 1; }
file -b "$build/tests/vm/guest/hidg_writer" | grep -q "$elf_machine" ||
  { echo "$build is not a build for $arch: $(file -b "$build/tests/vm/guest/hidg_writer")" >&2; exit 1; }
cp -a "$build/tests/vm/guest/." "$share/vm/"
cp "$build/java/orvo-standins.jar" /usr/share/java/junit-platform-console-standalone.jar \
  "$here/../java/run_junit.sh" "$here/../../docs/system-log.md" \
  "$here/../../docs/norvek-check.md" "$share/vm/"
cp -r "$here/../fuzz/corpus/report_descriptor_fuzz" "$share/vm/corpus"
if [ -x "$kernel/busybox" ]; then
  cp "$kernel/busybox" "$share/vm/busybox"  # another architecture's, fetched with its kernel
else
  cp "$(command -v busybox || echo /bin/busybox)" "$share/vm/busybox"
fi
# The settings the guest's scripts take from this side.
NORVEK_VM_SOURCE=$source_tree NORVEK_VM_BUILD=$build
for setting in NORVEK_VM_BENCH NORVEK_BENCH_ROUNDS NORVEK_BENCH_REPORTS NORVEK_BENCH_FFS_REPORTS NORVEK_VM_SOURCE NORVEK_VM_BUILD; do
  [ -z "${!setting:-}" ] || printf 'export %s=%q\n' "$setting" "${!setting}"
done >"$share/vm/settings"
[ $# -eq 0 ] || printf '%s\n' "$@" >"$share/vm/args"
DESTDIR="$share/stage" cmake --install "$build" >/dev/null
# The package's udev rules go where this guest's udevd reads them (/usr/lib/udev/rules.d on a
# merged-/usr system).
find "$share/stage" -name '*.rules' -path '*rules.d*' -print >"$share/vm/installed_rules"

accel=${NORVEK_VM_ACCEL:-tcg}
if [ -z "${NORVEK_VM_ACCEL:-}" ] && [ "$arch" = "$host_arch" ]; then
  accel=$("$here/probe_accel.sh" "$cache" "$kernel" "$qemu" "$console" "${machine[@]}")
fi
[ "$accel" = kvm ] && cpu=host
# An x86 guest's TCG runs its CPUs in turn on one thread unless told otherwise. With a thread
# per CPU, one CPU can translate code that another is rewriting a byte at a time (x86
# instructions vary in length and TCG decodes them byte by byte): a JVM whose compiler thread
# patches a method's entry while another thread runs it then executes a torn instruction and
# dies of SIGILL. ARM's instructions are whole words, and its guests keep a thread per CPU.
threads=${NORVEK_VM_TCG_THREADS:-}
[ -n "$threads" ] || { [ "$arch" = amd64 ] && threads=single || threads=multi; }
case $threads in single|multi) ;; *) echo "NORVEK_VM_TCG_THREADS is single or multi, not $threads" >&2; exit 2 ;; esac
accel_option=$accel
[ "$accel" = tcg ] && accel_option=tcg,thread=$threads
log="$share/console.log"
echo "[vm] booting $arch ($accel_option, -cpu $cpu, 2 CPUs) for $script"
qstatus=0
timeout "${NORVEK_VM_TIMEOUT:-900}" "$qemu" "${machine[@]}" -accel "$accel_option" -cpu "$cpu" -m 2G -smp 2 \
  -display none -monitor none -serial "file:$log" -no-reboot \
  -kernel "$kernel/vmlinuz" -initrd "$initrd" \
  -append "console=$console quiet panic=-1 norvek.script=$script" \
  -drive "file=$root,if=virtio,format=raw" -snapshot \
  -virtfs "local,path=$share,mount_tag=share,security_model=none" \
  -virtfs "local,path=$kernel/lib/modules,mount_tag=kernel,security_model=none,readonly=on" \
  -virtfs "local,path=$source_tree,mount_tag=source,security_model=none,readonly=on" \
  -virtfs "local,path=$build,mount_tag=build,security_model=none" \
  -nic none || qstatus=$?
if [ -n "${NORVEK_VM_KEEP:-}" ]; then
  mkdir -p "$NORVEK_VM_KEEP"
  cp -a "$share/results/." "$NORVEK_VM_KEEP/"
  if [ -f "$log" ]; then cp "$log" "$NORVEK_VM_KEEP/"; fi
fi
cat "$share/results/guest.log" 2>/dev/null || true
echo "[vm] guest ended after $((SECONDS - started)) s in all"
if [ ! -s "$share/results/status" ]; then
  [ "$qstatus" -eq 124 ] && echo "[vm] the guest did not power off in time" >&2
  echo "[vm] the guest gave no status; its console:" >&2
  tail -40 "$log" >&2 || true
  exit 1
fi
exit "$(cat "$share/results/status")"
