// The attached devices of the supported vendors, found by the library's own scan, and for each
// what the library would make of it: read from libusb's descriptors and from sysfs. A device is
// opened (as libusb opens it, which sends it nothing) only to learn whether this user may; its
// strings are asked of it only when sysfs does not show them. Nothing is claimed or detached and
// no request other than for string descriptors reaches a device.
#pragma once

#include "check_report.h"

namespace norvek::check {

// Fills in report.devices (in libusb's list order) and report.otherDevices, the number of USB
// devices left out; report.usbError when libusb could not be started or could not list the bus.
void surveyDevices(Report& report);

}  // namespace norvek::check
