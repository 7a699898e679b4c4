#!/usr/bin/env bash
# fetch_kernel.sh CACHE: fetches Debian's own kernel of this machine's release (the versioned
# package behind linux-image-amd64), unpacks it into CACHE/kernel-VERSION with its module index,
# and builds a small busybox initrd there that loads virtio, ext4 and 9p and hands over to the
# guest's root. Prints the kernel folder. Exit 77 when the kernel cannot be fetched.
set -euo pipefail
cache=$1
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$cache"
exec 9>"$cache/kernel.lock"
flock 9

pkg=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ {print $2; exit}')
[ -n "$pkg" ] || { echo "no versioned kernel package behind linux-image-amd64 in apt's lists" >&2; exit 77; }
version=${pkg#linux-image-}
dir="$cache/kernel-$version"
initrd_key=$(cat "$here/make_initrd.sh" "$here/initrd_init" 2>/dev/null | sha256sum | cut -c1-12)
if [ -s "$dir/vmlinuz" ] && [ -s "$dir/initrd-$initrd_key.cpio" ]; then echo "$dir"; exit 0; fi

if [ ! -s "$dir/vmlinuz" ]; then
  rm -rf "$cache"/kernel-*
  mkdir -p "$dir.tmp"
  ( cd "$dir.tmp" && apt-get download "$pkg" >/dev/null 2>"$dir.tmp/download.log" ) ||
    { echo "cannot fetch $pkg: $(tail -1 "$dir.tmp/download.log")" >&2; rm -rf "$dir.tmp"; exit 77; }
  dpkg-deb -x "$dir.tmp"/*.deb "$dir.tmp/root"
  mv "$dir.tmp/root/boot/vmlinuz-$version" "$dir.tmp/vmlinuz"
  mkdir -p "$dir.tmp/lib/modules"
  # Debian 13's package has them under usr/lib, Debian 12's under lib.
  modules=$dir.tmp/root/usr/lib/modules/$version
  [ -d "$modules" ] || modules=$dir.tmp/root/lib/modules/$version
  mv "$modules" "$dir.tmp/lib/modules/"
  depmod -b "$dir.tmp" "$version"
  rm -rf "$dir.tmp/root" "$dir.tmp"/*.deb "$dir.tmp/download.log"
  mv "$dir.tmp" "$dir"
fi
"$here/make_initrd.sh" "$dir" "$version" "$dir/initrd-$initrd_key.cpio"
echo "$dir"
