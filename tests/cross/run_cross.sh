#!/usr/bin/env bash
# The ARM passes: the library, the programs and the tests built with clang for the target and
# run under qemu-user, the Java tests on the target's own JVM.
#   tests/cross/run_cross.sh arm64|armhf [ctest options...]
#       (default: all but the benchmarks and the tests named in tests/cross/left_out.tests)
# Installs the target's multiarch packages and qemu-user's static emulators (qemu-user-static,
# or qemu-user and qemu-user-binfmt where the release has no qemu-user-static), registers the
# emulator with binfmt_misc, takes umockdev's preload library of the target out of its package
# and builds in NORVEK_CROSS_BUILD (default build-<arch>) with cmake/<arch>-toolchain.cmake.
#   tests/cross/run_cross.sh arm64 --build-only [cmake options...]   configures and builds only
set -euo pipefail
cd "$(dirname "$0")/../.."
arch=${1:-}
# qemu-user's default arm64 CPU has pointer authentication, which it emulates slowly; Debian 13
# builds its arm64 packages (the JVM among them) with branch protection, so every call of theirs
# pays for it and the Java tests run two to three times slower. An ARMv8.2 CPU without it runs
# the same code, the authentication hints then being no-ops. QEMU_CPU is read by every qemu-user
# start, binfmt_misc's included.
case $arch in
  arm64) cpu=aarch64; export QEMU_CPU=${QEMU_CPU:-neoverse-n1} ;;
  armhf) cpu=arm ;;
  *) echo "usage: tests/cross/run_cross.sh arm64|armhf [--build-only [cmake options...] | ctest options...]" >&2
     exit 2 ;;
esac
shift
build=$(realpath -m "${NORVEK_CROSS_BUILD:-build-$arch}")
. tests/cross/multiarch.sh
find_host_jdk

# Beside the amd64 packages of ./run. The compilers are the machine's clang and lld; the
# target's objdump is for dpkg-shlibdeps, which reads the target's binaries with it.
ensure_packages "$arch" $(emulator_packages) clang lld llvm "binutils-$(dpkg-architecture -a"$arch" -qDEB_HOST_GNU_TYPE 2>/dev/null)" \
  "libc6-dev:$arch" "libstdc++-$(gcc_major)-dev:$arch" \
  "libusb-1.0-0-dev:$arch" "libxcb1-dev:$arch" "libxcb-randr0-dev:$arch" "libxau-dev:$arch" \
  "libwayland-dev:$arch" \
  "libacl1-dev:$arch" \
  "libglib2.0-dev:$arch" "openjdk-$jdk_version-jdk-headless:$arch" "libgtest-dev:$arch" \
  "libumockdev0:$arch"
ensure_binfmt "$arch" "$cpu"
mkdir -p "$build"
preload=$(fetch_preload "$arch" "$build/umockdev-$arch")

# The target's JDK of the host JDK's version; the host JDK compiles the Java classes. Installed
# under /usr as the package is, so that the ARM guests (tests/vm/run_vm.sh --arch) find the
# library where the target's JVM looks (/usr/lib/<triplet>/jni).
pass_options=(-DNORVEK_CROSS_JDK:PATH="/usr/lib/jvm/java-$jdk_version-openjdk-$arch"
              -DNORVEK_HOST_JDK:PATH="$jdk64" -DCMAKE_INSTALL_PREFIX=/usr)
build_pass "$build" "$PWD/cmake/$arch-toolchain.cmake" "$preload" "$@"

if [ $# -eq 0 ]; then
  set -- -LE benchmark -E "$(grep -v '^\s*\(#\|$\)' tests/cross/left_out.tests | paste -sd'|')"
fi
start=$SECONDS
status=0
run_ctest "$build" "$@" || status=$?
echo "[$(date +%T)] $arch pass: $(( SECONDS - start )) s of tests"
exit "$status"
