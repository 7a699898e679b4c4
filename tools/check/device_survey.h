// The attached devices of the supported vendors, found by the library's own scan, and for each
// what the library would make of it: read from libusb's descriptors and from sysfs. A device is
// opened (as libusb opens it, which sends it nothing) only to learn whether this user may; its
// strings are asked of it only when sysfs does not show them. Nothing is claimed or detached and
// no request other than for string descriptors reaches a device.
#pragma once

#include <vector>

#include "check_report.h"

namespace norvek::check {

// In libusb's list order; `otherDevices` receives how many USB devices were left out.
std::vector<DeviceReport> surveyDevices(int& otherDevices);

}  // namespace norvek::check
