// One step of a scan over libusb's device list, shared by discovery and by the open of a device:
// read the device's descriptor, log what was found, and name the device by its key when it is of
// a supported vendor.
#pragma once

#include <libusb.h>

#include <optional>
#include <string>

namespace norvek {

// The key of a device of a supported vendor; nothing for other vendors and for a device whose
// descriptor cannot be read. Logs "NORVEK: Found VID: %04x" for every descriptor read, or
// `unreadableLine` (priority informational) when it cannot be read.
std::optional<std::string> scanDevice(libusb_device* device, const char* unreadableLine);

}  // namespace norvek
