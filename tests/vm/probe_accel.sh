#!/usr/bin/env bash
# probe_accel.sh CACHE KERNEL_DIR [QEMU CONSOLE MACHINE_OPTION...]: prints kvm where /dev/kvm
# boots this kernel (of this machine's architecture) to its initrd's first program within 20 s,
# else tcg. QEMU (default qemu-system-x86_64) with the machine options runs it, its kernel's
# console on CONSOLE (default ttyS0). The verdict is kept in CACHE for this host kernel and
# guest kernel.
set -uo pipefail
cache=$1 kernel=$2 qemu=${3:-qemu-system-x86_64} console=${4:-ttyS0}
machine=("${@:5}")
verdict="$cache/accel-$(uname -r)-${kernel##*/kernel-}"
[ -s "$verdict" ] && { cat "$verdict"; exit 0; }
answer=tcg
if [ -r /dev/kvm ] && [ -w /dev/kvm ]; then
  tmp=$(mktemp -d)
  mkdir -p "$tmp/root/bin"
  cp /bin/busybox "$tmp/root/bin/" 2>/dev/null
  printf '#!/bin/busybox sh\n/bin/busybox echo NORVEK-KVM-BOOTED\n/bin/busybox mount -t proc p /proc 2>/dev/null\n/bin/busybox mkdir -p /proc\n/bin/busybox mount -t proc p /proc\necho o >/proc/sysrq-trigger\n' >"$tmp/root/init"
  chmod +x "$tmp/root/init"
  (cd "$tmp/root" && find . | cpio -o -H newc --quiet) >"$tmp/initrd"
  timeout 20 "$qemu" "${machine[@]}" -accel kvm -cpu host -m 512M -display none -monitor none \
    -serial "file:$tmp/console" -no-reboot -kernel "$kernel/vmlinuz" -initrd "$tmp/initrd" \
    -append "console=$console panic=-1" -nic none >/dev/null 2>&1
  grep -q NORVEK-KVM-BOOTED "$tmp/console" 2>/dev/null && answer=kvm
  rm -rf "$tmp"
fi
echo "$answer" >"$verdict"
echo "$answer"
