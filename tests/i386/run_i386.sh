#!/usr/bin/env bash
# The 32-bit x86 pass: installs the i386 packages that are missing, takes umockdev's i386 preload
# library out of its package, builds everything in build-i386 with cmake/i386-toolchain.cmake
# and runs the tests with the 32-bit JVM.
#   tests/i386/run_i386.sh [ctest options...]     (default: every test but the benchmarks)
#   tests/i386/run_i386.sh --build-only [cmake options...]   configures and builds only
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(realpath -m "${NORVEK_I386_BUILD:-build-i386}")

. tests/cross/multiarch.sh

# The 32-bit JDK is OpenJDK of the same feature version as the 64-bit JDK of the build
# (JAVA_HOME, else the one of the javac on the PATH); cmake/i386-toolchain.cmake finds it the
# same way.
find_host_jdk

# Beside the amd64 packages of ./run. umockdev's development package and its preload library
# are not co-installable across architectures: the amd64 header serves both, the i386 library
# comes from libumockdev0:i386 and the i386 preload library from umockdev:i386, unpacked below.
PACKAGES=(
  g++-multilib
  libusb-1.0-0-dev:i386 libxcb1-dev:i386 libxcb-randr0-dev:i386 libxau-dev:i386
  libwayland-dev:i386  # its wayland-scanner is the machine's (libwayland-bin, Multi-Arch: foreign)
  libglib2.0-dev:i386  # for the rig (umockdev's API)
  "openjdk-$jdk_version-jdk-headless:i386" "openjdk-$jdk_version-jdk:i386"
  libgtest-dev:i386
  libumockdev0:i386
  libacl1-dev:i386     # for norvek-check
)
# AWT's GTK 3 library for the 32-bit JVM too (the JRE may settle for GTK 2): the i386 build of
# the package that ./run installs, whose name depends on the release.
gtk3=$(dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' libgtk-3-0 libgtk-3-0t64 2>/dev/null |
       awk '$1 == "ii" { print $2; exit }' || true)
if [ -n "$gtk3" ]; then PACKAGES+=("$gtk3:i386"); fi

ensure_packages i386 "${PACKAGES[@]}"
mkdir -p "$build"
preload=$(fetch_preload i386 "$build/umockdev-i386")

# The toolchain takes the 32-bit JDK of the version installed above and names its JVM as the one
# that runs the Java tests.
pass_options=(-DNORVEK_I386_JDK:PATH="/usr/lib/jvm/java-$jdk_version-openjdk-i386")
build_pass "$build" "$PWD/cmake/i386-toolchain.cmake" "$preload" "$@"

if [ $# -eq 0 ]; then set -- -LE benchmark; fi
run_ctest "$build" "$@"
