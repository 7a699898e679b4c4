#!/usr/bin/env bash
# fetch_kernel.sh CACHE [ARCH]: fetches Debian's own kernel of this machine's release for the
# guest's architecture ARCH (a Debian architecture: amd64, arm64 or armhf; default this
# machine's), the versioned package behind linux-image-amd64, linux-image-arm64 or
# linux-image-armmp-lpae, unpacks it into CACHE/kernel-VERSION with its module index, and builds
# a small busybox initrd there that loads virtio, ext4 and 9p and hands over to the guest's root.
# For another architecture than this machine's, that architecture's busybox-static is fetched
# too (CACHE/kernel-VERSION/busybox), for the initrd and the guest's syslogd. Prints the kernel
# folder. Exit 77 when the kernel cannot be fetched.
set -euo pipefail
cache=$1
arch=${2:-$(dpkg --print-architecture)}
here=$(cd "$(dirname "$0")" && pwd)
case $arch in
  amd64) flavour=amd64 ;;
  arm64) flavour=arm64 ;;
  armhf) flavour=armmp-lpae ;;
  *) echo "no guest kernel for the architecture $arch" >&2; exit 2 ;;
esac
mkdir -p "$cache"
exec 9>"$cache/kernel.lock"
flock 9

pkg=$(apt-cache depends "linux-image-$flavour:$arch" 2>/dev/null |
      awk '/Depends: linux-image-[0-9]/ {sub(/:.*/, "", $2); print $2; exit}')
[ -n "$pkg" ] || { echo "no versioned kernel package behind linux-image-$flavour:$arch in apt's lists" >&2; exit 77; }
version=${pkg#linux-image-}
dir="$cache/kernel-$version"
foreign=0
[ "$arch" = "$(dpkg --print-architecture)" ] || foreign=1
initrd_key=$(cat "$here/make_initrd.sh" "$here/initrd_init" 2>/dev/null | sha256sum | cut -c1-12)
if [ -s "$dir/vmlinuz" ] && [ -s "$dir/initrd-$initrd_key.cpio" ] && { [ $foreign = 0 ] || [ -x "$dir/busybox" ]; }; then
  echo "$dir"; exit 0
fi

if [ ! -s "$dir/vmlinuz" ] || { [ $foreign = 1 ] && [ ! -x "$dir/busybox" ]; }; then
  rm -rf "$cache"/kernel-*-"$flavour" "$dir.tmp"
  mkdir -p "$dir.tmp"
  packages=("$pkg:$arch")
  [ $foreign = 0 ] || packages+=("busybox-static:$arch")
  ( cd "$dir.tmp" && apt-get download "${packages[@]}" >/dev/null 2>"$dir.tmp/download.log" ) ||
    { echo "cannot fetch ${packages[*]}: $(tail -1 "$dir.tmp/download.log")" >&2; rm -rf "$dir.tmp"; exit 77; }
  for deb in "$dir.tmp"/*.deb; do dpkg-deb -x "$deb" "$dir.tmp/root"; done
  mv "$dir.tmp/root/boot/vmlinuz-$version" "$dir.tmp/vmlinuz"
  if [ $foreign = 1 ]; then  # /bin on Debian 12, /usr/bin in later packages
    mv "$(ls "$dir.tmp/root/bin/busybox" "$dir.tmp/root/usr/bin/busybox" 2>/dev/null | head -1)" "$dir.tmp/busybox"
  fi
  mkdir -p "$dir.tmp/lib/modules"
  # Debian 13's package has them under usr/lib, Debian 12's under lib.
  modules=$dir.tmp/root/usr/lib/modules/$version
  [ -d "$modules" ] || modules=$dir.tmp/root/lib/modules/$version
  mv "$modules" "$dir.tmp/lib/modules/"
  depmod -b "$dir.tmp" "$version"
  rm -rf "$dir.tmp/root" "$dir.tmp"/*.deb "$dir.tmp/download.log"
  mv "$dir.tmp" "$dir"
fi
busybox=""
[ $foreign = 0 ] || busybox=$dir/busybox
"$here/make_initrd.sh" "$dir" "$version" "$dir/initrd-$initrd_key.cpio" $busybox
echo "$dir"
