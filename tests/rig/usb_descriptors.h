// Standard USB descriptors for the virtual devices, built from a DeviceSpec.
#pragma once

#include "virtual_usb.h"

namespace norvek::testing::descriptors {

// String indices used by the virtual devices (0 where the text is empty).
enum StringIndex : uint8_t { kManufacturer = 1, kProduct = 2, kSerial = 3, kInterface = 4 };

Bytes device(const DeviceSpec& spec);         // 18-byte device descriptor
Bytes configuration(const DeviceSpec& spec);  // configuration + interface + HID + endpoints
Bytes hid(const DeviceSpec& spec);            // the 9-byte HID class descriptor alone
// String descriptor for an index: 0 gives the language list (0x0409); an unknown index or an
// empty text gives std::nullopt. UTF-8 text is converted to UTF-16LE.
std::optional<Bytes> string(const DeviceSpec& spec, uint8_t index);

// Lower-case hex, as umockdev's "H:" lines expect.
std::string hex(const Bytes& bytes);

}  // namespace norvek::testing::descriptors
