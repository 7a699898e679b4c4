#include "reasons.h"

#include <iterator>

namespace norvek::check {

const char* const KERNEL_LOG_HEALTHY =
    "usb 1-7: New USB device found, idVendor=4e56, idProduct=0640, bcdDevice= 1.04";
const char* const KERNEL_LOG_FAILING = "usb 1-7: device descriptor read/64, error -71";

#define NORVEK_KERNEL_LOG_REMEDY                                                               \
    "replug the device while \"journalctl -k -f\" runs: a device the kernel can talk to logs " \
    "\"New USB device found, idVendor=..., idProduct=...\"; errors such as \"device "          \
    "descriptor read/64, error -71\" mean the cable, the port or a hub is at fault (try "      \
    "another)"

const ReasonText REASONS[] = {
    {Reason::ruleMissing,
     "this user may not open the node, and no rule gives access: the udev rule 70-norvek.rules "
     "of the package libnorvek-jni is not installed",
     "install the package libnorvek-jni (sudo apt-get install libnorvek-jni; a build of your own: "
     "cmake --install), then replug the device or log in again"},
    {Reason::ruleNotGiven,
     "this user may not open the node, though the rule 70-norvek.rules of libnorvek-jni is "
     "installed: it gives the devices to the user at the active seat only (uaccess)",
     "replug the device or log in again at the machine itself; over ssh or from a system "
     "service, run the service as root"},
    {Reason::productNotCovered,
     "this user may not open the node, and the rule of libnorvek-jni gives only product df11 of "
     "vendor 0483 to the desktop user (that vendor makes far more than tablets)",
     "run the service as root, or add a udev rule of this site's own for this product "
     "(TAG+=\"uaccess\" in a file of /etc/udev/rules.d/ numbered below 73), then replug the "
     "device"},
    {Reason::heldThroughUsbfs,
     "another program holds interface 0 (usbfs is bound); the report names the process that "
     "has the device node open",
     "end that process (another Orvo service, or a tablet driver of its own), then replug the "
     "device"},
    {Reason::releasedByService,
     "no driver is bound to interface 0 and no program holds it: a service of this library "
     "released the device, and the library does not give a device back to its kernel driver, so "
     "the desktop's own pen input is off (a note: the service can still use the device)",
     "replug the tablet to give it back"},
    {Reason::firmwareWithoutMarker,
     "in firmware-update mode, and the manufacturer string lacks the marker of this library's "
     "firmware",
     "none: this is not a device of the family in firmware-update mode; if it should be, its "
     "firmware was not built for this library's marker"},
    {Reason::notServable,
     "the library will not open it: no interface 0, no endpoint on it, or reports longer than "
     "1024 bytes",
     "none: the library cannot serve this device as it is configured"},
    {Reason::configurationUnreadable,
     "the library will not open it: its active configuration descriptor cannot be read",
     NORVEK_KERNEL_LOG_REMEDY},
    {Reason::cannotOpen, "libusb cannot open the node (an error other than access)",
     NORVEK_KERNEL_LOG_REMEDY},
};
const size_t REASON_COUNT = std::size(REASONS);

const char* whyOf(Reason reason) {
    for (const ReasonText& r : REASONS) {
        if (r.reason == reason) return r.why;
    }
    return "";
}

const char* remedyFor(Reason reason) {
    for (const ReasonText& r : REASONS) {
        if (r.reason == reason) return r.remedy;
    }
    return "";
}

}  // namespace norvek::check
