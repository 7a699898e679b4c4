#!/usr/bin/env bash
# make_packages.sh [ARCH...]: the Debian packages for each architecture named (amd64, i386,
# arm64, armhf; the machine's own when none is), built for the prefix /usr: the machine's in
# build/, another architecture's in build-<arch>/ (the build folder of its test pass). Each
# architecture's folder receives libnorvek-jni_<version>_<arch>.deb; the first architecture's
# receives norvek-tools_<version>_<arch>.deb as well (one set of programs per machine). Then
# the library packages are checked to be installable side by side.
set -euo pipefail
cd "$(dirname "$0")/../.."
host=$(dpkg --print-architecture)
[ $# -gt 0 ] || set -- "$host"

jni=()
first=1
for arch in "$@"; do
  case $arch in
    "$host")
      dir=build
      cmake -S . -B "$dir" -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
      cmake --build "$dir" -j "$(nproc)"
      ;;
    i386)
      dir=build-i386
      tests/i386/run_i386.sh --build-only -DCMAKE_INSTALL_PREFIX=/usr
      ;;
    arm64|armhf)
      dir=build-$arch
      tests/cross/run_cross.sh "$arch" --build-only -DCMAKE_INSTALL_PREFIX=/usr
      ;;
    *)
      echo "make_packages.sh: no build for the architecture $arch (amd64, i386, arm64, armhf)" >&2
      exit 2
      ;;
  esac
  rm -f "$dir"/libnorvek-jni_*.deb "$dir"/norvek-tools_*.deb
  if [ $first = 1 ]; then
    (cd "$dir" && cpack -G DEB >/dev/null)
  else
    (cd "$dir" && cpack -G DEB -D CPACK_COMPONENTS_ALL=jni >/dev/null)
  fi
  first=0
  jni+=("$dir"/libnorvek-jni_*_"$arch".deb)
  ls -1 "$dir"/*.deb
done
if [ ${#jni[@]} -gt 1 ]; then
  tests/packaging/check_side_by_side.sh "${jni[@]}"
fi
