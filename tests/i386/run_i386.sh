#!/usr/bin/env bash
# The 32-bit x86 pass: installs the i386 packages that are missing, takes umockdev's i386 preload
# library out of its package, builds everything in build-i386 with cmake/i386-toolchain.cmake
# and runs the tests with the 32-bit JVM.
#   tests/i386/run_i386.sh [ctest options...]     (default: every test but the benchmarks)
#   tests/i386/run_i386.sh --build-only [cmake options...]   configures and builds only
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(realpath -m "${NORVEK_I386_BUILD:-build-i386}")

# Beside the amd64 packages of ./run. umockdev's development package and its preload library
# are not co-installable across architectures: the amd64 header serves both, the i386 library
# comes from libumockdev0:i386 and the i386 preload library from umockdev:i386, unpacked below.
PACKAGES=(
  g++-multilib
  libusb-1.0-0-dev:i386 libxcb1-dev:i386 libxcb-randr0-dev:i386 libxau-dev:i386
  libglib2.0-dev:i386  # for the rig (umockdev's API)
  openjdk-17-jdk-headless:i386 openjdk-17-jdk:i386
  libgtest-dev:i386
  libumockdev0:i386
  libacl1-dev:i386     # for norvek-check
)

. tests/cross/multiarch.sh
ensure_packages i386 "${PACKAGES[@]}"
mkdir -p "$build"
preload=$(fetch_preload i386 "$build/umockdev-i386")

# The toolchain names the 32-bit JDK and its JVM as the one that runs the Java tests.
build_pass "$build" "$PWD/cmake/i386-toolchain.cmake" "$preload" "$@"

if [ $# -eq 0 ]; then set -- -LE benchmark; fi
run_ctest "$build" "$@"
