// What the library's requests to a device have in common, named once: the request types of the
// control requests to interface 0, the HID class requests and the time-outs.
#pragma once

#include <cstdint>

namespace norvek {

// bmRequestType of the control requests, all addressed to interface 0 (wIndex 0).
constexpr uint8_t REQUEST_OUT_CLASS_INTERFACE = 0x21;    // class request, host to device
constexpr uint8_t REQUEST_IN_CLASS_INTERFACE = 0xA1;     // class request, device to host
constexpr uint8_t REQUEST_IN_STANDARD_INTERFACE = 0x81;  // standard request, device to host
constexpr uint16_t INTERFACE_0 = 0;

// HID class requests.
constexpr uint8_t HID_GET_REPORT = 0x01;
constexpr uint8_t HID_SET_REPORT = 0x09;

// Time-outs in milliseconds. An ordinary command gets little time, a firmware command (the
// device may be writing its flash) much more; a report sent as SET_REPORT and every DFU request
// get the ordinary command's time.
constexpr unsigned COMMAND_TIMEOUT_MS = 200;
constexpr unsigned FIRMWARE_COMMAND_TIMEOUT_MS = 5000;
constexpr unsigned CONTROL_REQUEST_TIMEOUT_MS = COMMAND_TIMEOUT_MS;
constexpr unsigned REPORT_DESCRIPTOR_TIMEOUT_MS = 5000;
// The device query must not hold up an open by a device that never answers.
constexpr unsigned DEVICE_QUERY_TIMEOUT_MS = 5;

}  // namespace norvek
