/*
 * Turns a USB device's numbers into the text keys that name it, and tests vendors against the
 * built-in list.
 */
#include "usb/device_key.h"

#include <algorithm>
#include <cstdio>

#include "build_settings.h"

namespace norvek {

// A list shorter than five would be padded with zeros, which isSupportedVendor would then accept
// as vendor 0.
const uint16_t SUPPORTED_VENDOR_IDS[5] = {NORVEK_SUPPORTED_VENDOR_IDS};
static_assert(SUPPORTED_VENDOR_COUNT == 5, "five vendors are served");

bool isSupportedVendor(uint16_t vendor) {
    return std::find(std::begin(SUPPORTED_VENDOR_IDS), std::end(SUPPORTED_VENDOR_IDS), vendor) !=
           std::end(SUPPORTED_VENDOR_IDS);
}

// Keys are formed in a zero-filled 256-byte buffer; the longest key is 31 characters.
std::string formatDeviceKey(uint8_t bus, uint8_t address, uint16_t vendor, uint16_t product,
                            uint8_t device_class, uint8_t device_subclass) {
    char key[256] = {};
    // The cast to unsigned keeps the sign extension: 0xdf11 becomes -8431 and prints as ffffdf11.
    // With two such IDs the key is 7+1+8+1+8+1+2+1+2 = 31 characters.
    std::snprintf(key, sizeof key, "%03i/%03i-%04x-%04x-%02x-%02x", bus, address,
                  static_cast<unsigned>(signedId(vendor)), static_cast<unsigned>(signedId(product)),
                  device_class, device_subclass);
    return key;
}

std::string formatBusAddress(uint8_t bus, uint8_t address) {
    char text[256] = {};
    std::snprintf(text, sizeof text, "%03i/%03i", bus, address);
    return text;
}

}  // namespace norvek
