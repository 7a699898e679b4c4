// Device keys: the names by which the Java side refers to attached USB devices.
//
// A key is "BBB/DDD-vvvv-pppp-cc-ss": bus number and address in decimal (three digits), vendor
// and product ID in lower-case hex, device class and subclass. The IDs are formatted as signed
// 16-bit values widened to 32 bits, so an ID from 0x8000 up gives eight digits ("ffffdf11").
// The first seven characters, "BBB/DDD", are the device's bus/address text.
#pragma once

#include <cstdint>
#include <string>

namespace norvek {

// The vendors served, in the order they are tested: the product family's own vendor first.
extern const uint16_t SUPPORTED_VENDOR_IDS[5];
bool isSupportedVendor(uint16_t vendor);

// IDs as the log lines and keys show them: the 16-bit pattern taken as a signed number.
inline int signedId(uint16_t id) { return static_cast<int16_t>(id); }

std::string formatDeviceKey(uint8_t bus, uint8_t address, uint16_t vendor, uint16_t product,
                            uint8_t device_class, uint8_t device_subclass);
std::string formatBusAddress(uint8_t bus, uint8_t address);

// True when `key` occurs anywhere in `text`.
inline bool textNames(const std::string& text, const std::string& key) {
    return text.find(key) != std::string::npos;
}

}  // namespace norvek
