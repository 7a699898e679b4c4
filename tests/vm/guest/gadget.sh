# Shell functions for configfs HID gadgets on dummy_hcd, sourced by the guest's scripts.
# gadget_add NAME UDC_INDEX VID PID REPORT_LENGTH DESCRIPTOR_HEX [with_out]: a gadget with one
# HID function (an interrupt OUT endpoint only when asked), not yet plugged.
# gadget_plug NAME [any]: binds it to its UDC and waits (polling sysfs: udevadm settle returns too
# early here) until the host side has the device and a driver (usbhid) on interface 0, or with
# "any" only the interface (a descriptor usbhid refuses leaves it without one); sets
# GADGET_SYSPATH.
# gadget_unplug NAME.  gadget_hidg NAME: the gadget's /dev/hidgN.
CFS=/sys/kernel/config/usb_gadget

gadget_add() {
  local name=$1 udc=$2 vid=$3 pid=$4 len=$5 desc=$6 out=${7:-}
  local g=$CFS/$name
  mkdir -p "$g"
  echo "$vid" >"$g/idVendor"
  echo "$pid" >"$g/idProduct"
  echo 0x0200 >"$g/bcdUSB"
  echo 0x0100 >"$g/bcdDevice"
  mkdir -p "$g/strings/0x409" "$g/configs/c.1/strings/0x409" "$g/functions/hid.usb0"
  echo "Norvek guest" >"$g/strings/0x409/manufacturer"
  echo "Pen $name" >"$g/strings/0x409/product"
  echo "SN-$name" >"$g/strings/0x409/serialnumber"
  echo "pen" >"$g/configs/c.1/strings/0x409/configuration"
  echo 0 >"$g/functions/hid.usb0/subclass"
  echo 2 >"$g/functions/hid.usb0/protocol"
  echo "$len" >"$g/functions/hid.usb0/report_length"
  if [ -w "$g/functions/hid.usb0/no_out_endpoint" ]; then
    if [ -n "$out" ]; then echo 0 >"$g/functions/hid.usb0/no_out_endpoint"
    else echo 1 >"$g/functions/hid.usb0/no_out_endpoint"; fi
  fi
  # shellcheck disable=SC2059
  printf "$(printf '%s' "$desc" | sed 's/../\\x&/g')" >"$g/functions/hid.usb0/report_desc"
  ln -s "$g/functions/hid.usb0" "$g/configs/c.1/"
  mkdir -p /run/gadgets
  echo "$udc" >"/run/gadgets/$name"
}

gadget_host_dir() {  # the host side's sysfs folder of the gadget's UDC port
  local udc; udc=$(cat "/run/gadgets/$1")
  ls -d /sys/devices/platform/dummy_hcd."$udc"/usb*/*-1 2>/dev/null | head -1
}

gadget_plug() {
  local name=$1 need=driver udc i dir
  [ "${2:-}" = any ] && need=uevent
  udc=$(cat "/run/gadgets/$name")
  [ -n "$(cat "$CFS/$name/UDC")" ] || echo "dummy_udc.$udc" >"$CFS/$name/UDC"
  for i in $(seq 1 200); do
    dir=$(gadget_host_dir "$name")
    if [ -n "$dir" ] && [ -e "$dir/${dir##*/}:1.0/$need" ]; then
      GADGET_SYSPATH=$dir
      return 0
    fi
    sleep 0.05
  done
  echo "gadget $name: no host device 10 s after the bind" >&2
  return 1
}

gadget_unplug() {
  [ -z "$(cat "$CFS/$1/UDC")" ] || echo "" >"$CFS/$1/UDC"
  local i
  for i in $(seq 1 200); do
    [ -z "$(gadget_host_dir "$1")" ] && return 0
    sleep 0.05
  done
  echo "gadget $1: host device still there 10 s after the unbind" >&2
  return 1
}

gadget_hidg() {
  local dev; dev=$(cat "$CFS/$1/functions/hid.usb0/dev")
  echo "/dev/$(sed -n 's/^DEVNAME=//p' "/sys/dev/char/$dev/uevent")"
}

# gadget_add_ffs NAME UDC_INDEX VID PID MANUFACTURER PRODUCT PROGRAM [ARGS...]: a gadget whose one
# function is FunctionFS, served by the share's PROGRAM (started with the mounted instance and
# ARGS, and waited for until it prints "ready"), not yet plugged.
gadget_add_ffs() {
  local name=$1 udc=$2 vid=$3 pid=$4 maker=$5 product=$6
  shift 6
  local g=$CFS/$name
  mkdir -p "$g/strings/0x409" "$g/configs/c.1/strings/0x409"
  echo "$vid" >"$g/idVendor"
  echo "$pid" >"$g/idProduct"
  echo 0x0200 >"$g/bcdUSB"
  echo "$maker" >"$g/strings/0x409/manufacturer"
  echo "$product" >"$g/strings/0x409/product"
  echo "SN-$name" >"$g/strings/0x409/serialnumber"
  echo "$name" >"$g/configs/c.1/strings/0x409/configuration"
  gadget_ffs_function "$name" "$name" "$@"
  ln -s "$g/functions/ffs.$name" "$g/configs/c.1/"
  mkdir -p /run/gadgets
  echo "$udc" >"/run/gadgets/$name"
}

# gadget_ffs_function NAME FUNCTION PROGRAM [ARGS...]: the FunctionFS function ffs.FUNCTION of
# gadget NAME, mounted at /dev/ffs-FUNCTION and served by the share's PROGRAM (its output in
# /tmp/FUNCTION.out), waited for until it prints "ready"; not linked into a configuration.
gadget_ffs_function() {
  local g=$CFS/$1 function=$2 program=$3 i
  shift 3
  mkdir -p "$g/functions/ffs.$function" "/dev/ffs-$function"
  mount -t functionfs "$function" "/dev/ffs-$function"
  "/share/vm/$program" "/dev/ffs-$function" "$@" >"/tmp/$function.out" 2>&1 &
  for i in $(seq 100); do grep -q ready "/tmp/$function.out" && break; sleep 0.05; done
}

# gadget_add_dfu NAME UDC_INDEX VID PID MANUFACTURER: a device in firmware-update mode, served by
# ffs_dfu_device (its requests are recorded in /tmp/NAME.record).
gadget_add_dfu() {
  gadget_add_ffs "$1" "$2" "$3" "$4" "$5" "Firmware $1" ffs_dfu_device "/tmp/$1.record"
}

# gadget_add_vendor NAME UDC_INDEX VID PID: a pen tablet of a vendor the library queries at open,
# served by ffs_vendor_device (its requests and output reports are recorded in /tmp/NAME.record;
# how it answers the query is read from /tmp/NAME.behaviour at each configuration).
gadget_add_vendor() {
  echo answers >"/tmp/$1.behaviour"
  gadget_add_ffs "$1" "$2" "$3" "$4" "Norvek guest" "Pen $1" ffs_vendor_device "/tmp/$1.record" \
    "/tmp/$1.behaviour"
}

# gadget_add_runtime NAME UDC_INDEX VID PID: a pen tablet in its normal mode that goes into
# firmware-update mode on DFU_DETACH, as the family's tablets do. Its function ffs.NAME is
# ffs_dfu_device --detach (its requests in /tmp/NAME.record), which answers the detach and then
# runs gadget_reenumerate NAME; the firmware-update function ffs.NAME_dfu (ffs_dfu_device, its
# requests in /tmp/NAME_dfu.record) waits unlinked until then. Not yet plugged.
gadget_add_runtime() {
  gadget_add_ffs "$1" "$2" "$3" "$4" "Norvek guest" "Pen $1" ffs_dfu_device "/tmp/$1.record" \
    --detach "exec bash -c '. /share/vm/gadget.sh && gadget_reenumerate $1'"
  gadget_ffs_function "$1" "$1_dfu" ffs_dfu_device "/tmp/$1_dfu.record"
}

# gadget_reenumerate NAME: what a tablet of gadget_add_runtime does after a detach: it leaves the
# bus and comes back in firmware-update mode, 0483:df11 with the marker in its manufacturer
# string and the firmware-update function in place of its own (the same UDC, so the same bus
# and a new address).
gadget_reenumerate() {
  local g=$CFS/$1
  gadget_unplug "$1" || return 1
  rm "$g/configs/c.1/ffs.$1"
  ln -s "$g/functions/ffs.$1_dfu" "$g/configs/c.1/"
  echo 0x0483 >"$g/idVendor"
  echo 0xdf11 >"$g/idProduct"
  echo "NorvekFW guest" >"$g/strings/0x409/manufacturer"
  echo "Firmware $1" >"$g/strings/0x409/product"
  gadget_plug "$1" any
}
