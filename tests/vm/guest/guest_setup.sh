#!/bin/bash
# Brings the guest's devices up: configfs, dummy_hcd with a UDC for each tablet a script may
# plug, the HID function, the built package's files (library, norvek-check, udev rules) and a
# real systemd-udevd applying the rules.
set -eu
modprobe configfs
mountpoint -q /sys/kernel/config || mount -t configfs none /sys/kernel/config
modprobe dummy_hcd num=8
modprobe libcomposite
modprobe usb_f_hid
if [ -d /share/stage ]; then cp -a /share/stage/. /; fi
ldconfig
/lib/systemd/systemd-udevd --daemon
udevadm trigger --action=add >/dev/null 2>&1 || true
udevadm settle -t 20 || true
