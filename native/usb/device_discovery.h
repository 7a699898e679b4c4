// Device discovery and the lookups of a device's IDs by its key. Each call works on a private
// libusb context of its own and needs no subscription and no USBDevice.
#pragma once

#include <string>

namespace norvek {

// The device list text: the keys of the attached devices of the supported vendors, in libusb's
// list order, joined by "|". Empty when there are none, or when the bus cannot be listed.
std::string discoverDevices();

// The product (vendor) ID of the first listed device whose bus/address text occurs in `text`,
// as a signed 16-bit value; 0 when none matches or its descriptor cannot be read.
int getPid(std::string text);
int getVid(std::string text);

}  // namespace norvek
