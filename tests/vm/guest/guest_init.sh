#!/bin/bash
# The guest's test-mode init (process 1): the machine's own file systems, the USB gadget stack on
# dummy_hcd, a real systemd-udevd, then the pass's script from the share (named on the kernel's
# command line, norvek.script=). Its output and status go to /share/results; then power off.
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export HOME=/root LANG=C.UTF-8
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t tmpfs -o mode=755 run /run
mount -t tmpfs tmp /tmp
mkdir -p /dev/pts /dev/shm
mount -t devpts devpts /dev/pts
mount -t tmpfs shm /dev/shm
ln -sf /proc/self/fd /dev/fd
hostname norvek-guest
ip link set lo up 2>/dev/null

# shellcheck disable=SC1091
[ -f /share/vm/settings ] && . /share/vm/settings
script=$(tr ' ' '\n' </proc/cmdline | sed -n 's/^norvek\.script=//p')
results=/share/results
mkdir -p "$results"
{
  echo "guest: $(uname -r), $(nproc) CPUs, up $(cut -d' ' -f1 /proc/uptime) s"
  bash /share/vm/guest_setup.sh && bash "/share/vm/$script"
  echo $? >"$results/status"
} >"$results/guest.log" 2>&1
sync
echo o >/proc/sysrq-trigger
sleep 10
