/*
 * Works from the descriptor and bus position alone, so a listed device is checked and named
 * without being opened.
 */
#include "usb/device_scan.h"

#include "usb/device_key.h"
#include "log/log.h"

namespace norvek {

std::optional<std::string> scanDevice(libusb_device* device, const char* unreadableLine) {
    libusb_device_descriptor d;
    if (libusb_get_device_descriptor(device, &d) != 0) {
        log(LOG_INFO, "%s", unreadableLine);
        return std::nullopt;
    }
    log(LOG_INFO, "NORVEK: Found VID: %04x", static_cast<unsigned>(signedId(d.idVendor)));
    if (!isSupportedVendor(d.idVendor)) return std::nullopt;
    // Bus number and address differ between two attached devices even when their IDs and classes
    // are equal.
    return formatDeviceKey(libusb_get_bus_number(device), libusb_get_device_address(device),
                           d.idVendor, d.idProduct, d.bDeviceClass, d.bDeviceSubClass);
}

}  // namespace norvek
