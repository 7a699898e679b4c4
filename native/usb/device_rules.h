// What the library makes of a device from its IDs and its manufacturer string alone. The library
// and norvek-check both decide by these rules, so that the check says what an open would do.
#pragma once

#include <cstdint>
#include <string>

#include "build_settings.h"

namespace norvek {

// A device of the firmware-update vendor, or with the firmware-update product ID, is in
// firmware-update mode: it is opened without a reader, for the DFU requests.
inline bool inFirmwareUpdateMode(uint16_t vendor, uint16_t product) {
    return vendor == DFU_VENDOR_ID || product == DFU_PRODUCT_ID;
}

// A device in firmware-update mode is one of the family's only when its manufacturer string
// carries the marker somewhere.
inline bool carriesFirmwareMarker(const std::string& manufacturer) {
    return manufacturer.find(DFU_MARKER_TEXT) != std::string::npos;
}

// This vendor's devices declare half their extents: the largest X and Y are doubled at open.
constexpr uint16_t DOUBLED_EXTENTS_VENDOR = 0x5543;
inline bool extentsDoubled(uint16_t vendor) { return vendor == DOUBLED_EXTENTS_VENDOR; }

// These vendors' devices are asked for their firmware version and extents at open.
constexpr uint16_t QUERIED_VENDORS[] = {0x08CA, 0x172F};
inline bool extentsQueried(uint16_t vendor) {
    for (uint16_t queried : QUERIED_VENDORS) {
        if (vendor == queried) return true;
    }
    return false;
}

// The package's udev rule gives the seat's user every device of a supported vendor, but of the
// firmware-update vendor (which makes far more than pen devices) only the firmware-update
// product (cmake/UdevRules.cmake writes the rule by the same list).
inline bool udevRuleCovers(uint16_t vendor, uint16_t product) {
    return vendor != DFU_VENDOR_ID || product == DFU_PRODUCT_ID;
}

}  // namespace norvek
