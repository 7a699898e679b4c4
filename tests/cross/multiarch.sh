# Sourced by the passes for another architecture (tests/i386/run_i386.sh, tests/cross/run_cross.sh)
# and by ./run package: the multiarch packages, umockdev's preload library of that architecture,
# the emulator's registration and the CTest run.

if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
pass_options=()  # further cmake options of the pass, set by the script that sources this
apt_get() { DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=900 "$@"; }

multiarch_updated=0
apt_update_once() {
  [ $multiarch_updated = 1 ] && return 0
  apt_get update -qq
  multiarch_updated=1
}

# The machine's 64-bit JDK (JAVA_HOME, else the one of the javac on the PATH) in jdk64, and its
# feature version (17, 21, ...) in jdk_version: the other architecture's JDK is of that version.
find_host_jdk() {
  if [ -n "${JAVA_HOME:-}" ]; then
    jdk64=$JAVA_HOME
  elif javac=$(command -v javac); then
    jdk64=$(dirname "$(dirname "$(realpath "$javac")")")
  else
    echo "no 64-bit JDK (javac) on this machine: install default-jdk" >&2
    return 1
  fi
  jdk_version=$(sed -n 's/^JAVA_VERSION="\([0-9]*\).*/\1/p' "$jdk64/release" 2>/dev/null || true)
  if [ -z "$jdk_version" ]; then
    echo "$jdk64 has no release file naming its JAVA_VERSION" >&2
    return 1
  fi
}

# The major version of the machine's g++, whose C++ library the other architecture's build uses.
gcc_major() { g++ -dumpversion | cut -d. -f1; }

# ensure_packages ARCH PACKAGE...: the architecture known to dpkg, the packages installed.
ensure_packages() {
  local arch=$1; shift
  if [ "$arch" != "$(dpkg --print-architecture)" ] &&
     ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    $SUDO dpkg --add-architecture "$arch"
    multiarch_updated=0
  fi
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  apt_update_once
  apt_get install -y -qq --no-install-recommends "${missing[@]}"
}

# fetch_preload ARCH DIR: prints the path of umockdev's libumockdev-preload.so.0 for ARCH,
# unpacked under DIR from the package umockdev:ARCH of the installed libumockdev0:ARCH's version
# (umockdev itself is not co-installable across architectures).
fetch_preload() {
  local arch=$1 dir=$2 version
  version=$(dpkg-query -W -f='${Version}' "libumockdev0:$arch")
  if ! [ -f "$dir/version" ] || [ "$(cat "$dir/version")" != "$version" ] ||
     [ -z "$(find "$dir/root" -name 'libumockdev-preload.so.0' 2>/dev/null)" ]; then
    rm -rf "$dir"
    mkdir -p "$dir/deb"
    if ! (cd "$dir/deb" && apt-get download -qq "umockdev:$arch=$version" 2>/dev/null); then
      apt_update_once
      (cd "$dir/deb" && apt-get download -qq "umockdev:$arch=$version")
    fi
    dpkg -x "$dir"/deb/umockdev_*_"$arch".deb "$dir/root"
    echo "$version" >"$dir/version"
  fi
  local preload
  preload=$(find "$dir/root" -name 'libumockdev-preload.so.0' | head -n1)
  [ -n "$preload" ] || { echo "no $arch libumockdev-preload.so.0 in $dir" >&2; return 1; }
  echo "$preload"
}

# The packages of qemu-user's static emulators and their binfmt_misc registration, by the names
# this release gives them: qemu-user-static (Debian 12 and 13: qemu-<cpu>-static), or where
# qemu-user is built static itself (Debian testing: qemu-<cpu>; there qemu-user-static is only a
# name that qemu-user-binfmt provides) qemu-user and qemu-user-binfmt.
emulator_packages() {
  if ! dpkg-query -W -f='${Status}' qemu-user-static 2>/dev/null | grep -q "install ok installed" &&
     [ -z "$(apt-cache madison qemu-user qemu-user-static 2>/dev/null)" ]; then
    apt_update_once
  fi
  if dpkg-query -W -f='${Status}' qemu-user-static 2>/dev/null | grep -q "install ok installed" ||
     [ -n "$(apt-cache madison qemu-user-static 2>/dev/null)" ]; then
    echo qemu-user-static
  else
    echo qemu-user qemu-user-binfmt
  fi
}

# ensure_binfmt ARCH CPU: the kernel runs CPU's binaries through qemu-user's static emulator
# (emulator_packages; registered with its "F" flag, so that the emulator is found in other
# namespaces as well). Registrations are
# the kernel's, not a container's: where the target's dynamic loader already runs, nothing is
# needed. Where it does not and this process may not register the emulator (a container without
# CAP_SYS_ADMIN, or whose /proc/sys is read-only), the pass cannot run and ends as skipped (77).
ensure_binfmt() {
  local arch=$1 cpu=$2 dir=/proc/sys/fs/binfmt_misc loader
  # awk reads the whole list: grep -m1 would leave dpkg writing into a closed pipe (SIGPIPE,
  # which pipefail makes the status of the whole line).
  loader=$(dpkg -L "libc6:$arch" | awk '/\/ld-linux[^\/]*\.so\.[0-9]*$/ && !n++')
  "$loader" --version >/dev/null 2>&1 && return 0
  local conf=/usr/lib/binfmt.d/qemu-$cpu.conf
  [ -f "$conf" ] || { echo "$conf is missing ($(emulator_packages))" >&2; return 1; }
  # Each step may be refused; whether the loader runs afterwards is what counts.
  [ -f "$dir/register" ] || $SUDO mount -t binfmt_misc binfmt_misc "$dir" 2>/dev/null || true
  if [ -f "$dir/qemu-$cpu" ]; then
    echo 1 | $SUDO tee "$dir/qemu-$cpu" >/dev/null 2>&1 || true
  else
    $SUDO sh -c "cat '$conf' >'$dir/register'" 2>/dev/null || true
  fi
  "$loader" --version >/dev/null 2>&1 && return 0
  echo "$(basename "$0"): skipped: $arch programs do not run here, and this process may not" \
       "register qemu-$cpu with binfmt_misc" >&2
  exit 77
}

# build_pass BUILD TOOLCHAIN PRELOAD [ARGS...]: configures BUILD with the toolchain file,
# umockdev's preload library of its architecture and the options in the array pass_options, and
# builds it. With ARGS "--build-only [cmake options...]" the options go to cmake as well and the
# script ends after the build.
build_pass() {
  local build=$1 toolchain=$2 preload=$3; shift 3
  local options=("${pass_options[@]}")
  if [ "${1:-}" = --build-only ]; then options+=("${@:2}"); fi
  cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DNORVEK_UMOCKDEV_PRELOAD="$preload" "${options[@]}" >/dev/null
  cmake --build "$build" -j "$(nproc)"
  if [ "${1:-}" = --build-only ]; then exit 0; fi
}

# run_ctest BUILD [ctest options...]: the tests side by side, their report kept for the summary of
# skipped tests, and a digest of the failures.
run_ctest() { tests/run_ctest.sh "$@"; }
