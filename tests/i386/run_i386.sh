#!/usr/bin/env bash
# The 32-bit x86 pass: installs the i386 packages that are missing, takes umockdev's i386 preload
# library out of its package, builds everything in build-i386 with cmake/i386-toolchain.cmake
# and runs the tests with the 32-bit JVM.
#   tests/i386/run_i386.sh [ctest options...]     (default: every test but the benchmarks)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(realpath -m "${NORVEK_I386_BUILD:-build-i386}")

# The 32-bit JDK is OpenJDK of the same feature version as the 64-bit JDK of the build
# (JAVA_HOME, else the one of the javac on the PATH); cmake/i386-toolchain.cmake finds it the
# same way.
if [ -n "${JAVA_HOME:-}" ]; then
  jdk64=$JAVA_HOME
elif javac=$(command -v javac); then
  jdk64=$(dirname "$(dirname "$(realpath "$javac")")")
else
  echo "run_i386.sh: no 64-bit JDK (javac) on this machine: install default-jdk" >&2
  exit 1
fi
jdk_version=$(sed -n 's/^JAVA_VERSION="\([0-9]*\).*/\1/p' "$jdk64/release" 2>/dev/null || true)
if [ -z "$jdk_version" ]; then
  echo "run_i386.sh: $jdk64 has no release file naming its JAVA_VERSION" >&2
  exit 1
fi

# Beside the amd64 packages of ./run. umockdev's development package and its preload library
# are not co-installable across architectures: the amd64 header serves both, the i386 library
# comes from libumockdev0:i386 and the i386 preload library from umockdev:i386, unpacked below.
PACKAGES=(
  g++-multilib
  libusb-1.0-0-dev:i386 libxcb1-dev:i386 libxcb-randr0-dev:i386
  libglib2.0-dev:i386  # for the rig (umockdev's API)
  "openjdk-$jdk_version-jdk-headless:i386" "openjdk-$jdk_version-jdk:i386"
  libgtest-dev:i386
  libumockdev0:i386
)
# AWT's GTK 3 library for the 32-bit JVM too (the JRE may settle for GTK 2): the i386 build of
# the package that ./run installs, whose name depends on the release.
gtk3=$(dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' libgtk-3-0 libgtk-3-0t64 2>/dev/null |
       awk '$1 == "ii" { print $2; exit }' || true)
if [ -n "$gtk3" ]; then PACKAGES+=("$gtk3:i386"); fi

if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
updated=0
apt_update_once() {
  [ $updated = 1 ] && return 0
  $SUDO apt-get update -qq
  updated=1
}

ensure_packages() {
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $SUDO dpkg --add-architecture i386
  fi
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  apt_update_once
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# umockdev:i386's libumockdev-preload.so.0, unpacked into the build; the same version as the
# installed libumockdev0:i386.
fetch_preload() {
  local dir=$build/umockdev-i386
  local version
  version=$(dpkg-query -W -f='${Version}' libumockdev0:i386)
  if [ -f "$dir/version" ] && [ "$(cat "$dir/version")" = "$version" ] &&
     [ -n "$(find "$dir/root" -name 'libumockdev-preload.so.0' 2>/dev/null)" ]; then
    return 0
  fi
  rm -rf "$dir"
  mkdir -p "$dir/deb"
  if ! (cd "$dir/deb" && apt-get download -qq "umockdev:i386=$version" 2>/dev/null); then
    apt_update_once
    (cd "$dir/deb" && apt-get download -qq "umockdev:i386=$version")
  fi
  dpkg -x "$dir"/deb/umockdev_*_i386.deb "$dir/root"
  echo "$version" >"$dir/version"
}

ensure_packages
mkdir -p "$build"
fetch_preload
preload=$(find "$build/umockdev-i386/root" -name 'libumockdev-preload.so.0' | head -n1)
[ -n "$preload" ] || { echo "run_i386.sh: no i386 libumockdev-preload.so.0" >&2; exit 1; }

# The toolchain takes the 32-bit JDK of the version installed above and names its JVM as the one
# that runs the Java tests.
cmake -S . -B "$build" \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/i386-toolchain.cmake" \
  -DNORVEK_I386_JDK:PATH="/usr/lib/jvm/java-$jdk_version-openjdk-i386" \
  -DNORVEK_UMOCKDEV_PRELOAD="$preload" >/dev/null
cmake --build "$build" -j "$(nproc)"

if [ $# -eq 0 ]; then set -- -LE benchmark; fi
exec tests/run_ctest.sh "$build" "$@"
