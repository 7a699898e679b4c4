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
  local name=$1 udc=$2 vid=$3 pid=$4 maker=$5 product=$6 program=$7
  shift 7
  local g=$CFS/$name i
  mkdir -p "$g/strings/0x409" "$g/configs/c.1/strings/0x409" "$g/functions/ffs.$name" "/dev/ffs-$name"
  echo "$vid" >"$g/idVendor"
  echo "$pid" >"$g/idProduct"
  echo 0x0200 >"$g/bcdUSB"
  echo "$maker" >"$g/strings/0x409/manufacturer"
  echo "$product" >"$g/strings/0x409/product"
  echo "SN-$name" >"$g/strings/0x409/serialnumber"
  echo "$name" >"$g/configs/c.1/strings/0x409/configuration"
  ln -s "$g/functions/ffs.$name" "$g/configs/c.1/"
  mount -t functionfs "$name" "/dev/ffs-$name"
  "/share/vm/$program" "/dev/ffs-$name" "$@" >"/tmp/$name.out" 2>&1 &
  for i in $(seq 100); do grep -q ready "/tmp/$name.out" && break; sleep 0.05; done
  mkdir -p /run/gadgets
  echo "$udc" >"/run/gadgets/$name"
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
