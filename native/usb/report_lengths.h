// The report lengths a device is served with, read from interface 0, alternate setting 0 of its
// active configuration, and the configurations that cannot be served at all. Shared by the open
// of a device and by norvek-check, which reads the same descriptor without opening the device.
#pragma once

#include <libusb.h>

#include <cstdint>

namespace norvek {

// Reports longer than this are refused at open.
constexpr int MAX_REPORT_LENGTH = 1024;

struct ReportLengths {
    int report = 0;
    int output = 0;
    uint8_t interfaceString = 0;  // iInterface of interface 0, set whenever that interface exists
};

enum class LengthsRefusal { none, noInterface, noEndpoint, tooLong };

// Fills `lengths` by the rules for `product`; anything but none means the device is not opened
// (with tooLong, lengths.report holds the length that was too long).
LengthsRefusal readReportLengths(const libusb_config_descriptor& config, uint16_t product,
                                 ReportLengths& lengths);

}  // namespace norvek
