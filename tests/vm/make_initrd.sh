#!/usr/bin/env bash
# make_initrd.sh KERNEL_DIR VERSION OUT [BUSYBOX]: a busybox-static initrd with the modules the
# guest needs before its root is mounted (virtio, ext4, 9p, in the order modprobe gives) and
# initrd_init. BUSYBOX is a static busybox of the guest's architecture (default: this machine's).
set -euo pipefail
kdir=$1 version=$2 out=$3
here=$(cd "$(dirname "$0")" && pwd)
busybox=${4:-/bin/busybox}
if [ $# -lt 4 ]; then
  file -L "$busybox" 2>/dev/null | grep -q 'statically linked' || busybox=/usr/bin/busybox
fi
[ -x "$busybox" ] || { echo "busybox-static is not installed" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp"/{bin,proc,sys,dev,newroot,modules}
cp "$busybox" "$tmp/bin/busybox"
cp "$here/initrd_init" "$tmp/init"
chmod +x "$tmp/init"
for m in virtio_pci virtio_blk ext4 9pnet_virtio 9p; do
  modprobe -d "$kdir" -S "$version" --show-depends "$m"
done | awk '$1 == "insmod" {print $2}' | awk '!seen[$0]++' |
  while read -r ko; do
    # busybox's insmod takes plain modules; newer Debian kernels compress theirs.
    name=$(basename "$ko")
    case $ko in
      *.ko.xz) name=${name%.xz}; xz -dc "$ko" >"$tmp/modules/$name" ;;
      *.ko.zst) name=${name%.zst}; zstd -qdc "$ko" >"$tmp/modules/$name" ;;
      *.ko.gz) name=${name%.gz}; gzip -dc "$ko" >"$tmp/modules/$name" ;;
      *) cp "$ko" "$tmp/modules/" ;;
    esac
    echo "$name" >>"$tmp/modules/order"
  done
rm -f "$kdir"/initrd-*.cpio
(cd "$tmp" && find . | cpio -o -H newc --quiet) >"$out.tmp"
mv "$out.tmp" "$out"
