#!/usr/bin/env bash
# make_root.sh CACHE [ARCH]: prints the path of the guest's root image for the Debian
# architecture ARCH (default this machine's), made once by debootstrap from the machine's own apt
# sources and kept in CACHE between runs. Another architecture's root is made in two stages, the
# second one run in a chroot under qemu-user (binfmt_misc must know its emulator). The image's
# name carries the architecture and a digest of the release, the mirror and the package list,
# so a change of either makes a new one (the old one of that architecture is removed).
set -euo pipefail
cache=$1
arch=${2:-$(dpkg --print-architecture)}
here=$(cd "$(dirname "$0")" && pwd)

# What the guest runs: udevd and kmod for the devices, the release's default JVM (the build's
# JDK is the release's default-jdk too), the library's run-time libraries; for the Java tests of
# a build (guest/java_tests.sh) CTest and umockdev (its library for the rig, umockdev-run).
GUEST_PACKAGES=udev,kmod,procps,default-jre-headless,libusb-1.0-0,libxcb1,libxcb-randr0,libxau6,libacl1,libwayland-client0,umockdev,cmake

codename=$(. /etc/os-release && echo "${VERSION_CODENAME:?no codename in /etc/os-release}")
mirror=""
for f in /etc/apt/sources.list.d/*.sources; do
  [ -r "$f" ] || continue
  mirror=$(awk '/^URIs:/ && !/security/ {print $2; exit}' "$f")
  [ -n "$mirror" ] && break
done
if [ -z "$mirror" ] && [ -r /etc/apt/sources.list ]; then
  mirror=$(awk '$1 == "deb" && !/security/ {for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) {print $i; exit}}' /etc/apt/sources.list)
fi
[ -n "$mirror" ] || { echo "no Debian mirror in the apt sources" >&2; exit 1; }

key=$(printf '%s\n' "$codename" "$arch" "$mirror" "$GUEST_PACKAGES" "$(sha256sum <"$here/make_root.sh")" | sha256sum | cut -c1-12)
image="$cache/root-$arch-$codename-$key.img"
if [ -s "$image" ]; then echo "$image"; exit 0; fi

mkdir -p "$cache"
exec 9>"$cache/root.lock"
flock 9
if [ -s "$image" ]; then echo "$image"; exit 0; fi
rm -f "$cache/root-$arch-"*.img
# This machine's own images were named without the architecture (root-CODENAME-KEY.img) before.
[ "$arch" != "$(dpkg --print-architecture)" ] || rm -f "$cache/root-$codename-"*.img
dir=$(mktemp -d "$cache/root.XXXXXX")
trap 'rm -rf "$dir"' EXIT
log=$cache/debootstrap-$arch.log
echo "Making the guest's root ($codename $arch from $mirror), once" >&2
if [ "$arch" = "$(dpkg --print-architecture)" ]; then
  debootstrap --variant=minbase --include="$GUEST_PACKAGES" "$codename" "$dir" "$mirror" >"$log" 2>&1 ||
    { tail -20 "$log" >&2; exit 1; }
else
  debootstrap --arch="$arch" --foreign --variant=minbase --include="$GUEST_PACKAGES" "$codename" "$dir" "$mirror" >"$log" 2>&1 &&
    chroot "$dir" /debootstrap/debootstrap --second-stage >>"$log" 2>&1 ||
    { tail -20 "$log" >&2; exit 1; }
fi
rm -rf "$dir"/var/cache/apt/archives/*.deb "$dir"/var/lib/apt/lists/*
mkdir -p "$dir/share"
mkfs.ext4 -q -F -L norvek-root -d "$dir" "$image.tmp" 2G >&2
mv "$image.tmp" "$image"
echo "$image"
