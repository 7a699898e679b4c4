#include "usb/device_discovery.h"

#include "usb/device_key.h"
#include "usb/device_scan.h"
#include "log/log.h"
#include "usb/libusb_device_list.h"

namespace norvek {

std::string discoverDevices() {
    std::string result;
    {
        // The block ends before the log line, so the list and then the context are destroyed
        // first, in reverse order of declaration.
        PrivateLibusbContext context;
        if (context.get() != nullptr) {
            LibusbDeviceList list(context.get());
            for (ssize_t i = 0; i < list.size(); ++i) {
                const auto key = scanDevice(
                    list[i],
                    "NORVEK: Unable to retrieve device descriptor so we cannot validate a device "
                    "match. Moving on to next device.");
                if (!key) continue;
                if (!result.empty()) result += '|';
                result += *key;
            }
        }
    }
    log(LOG_INFO, "NORVEK: Found: %s", result.c_str());
    return result;
}

namespace {

enum class IdField { Vendor, Product };

int lookUpId(const std::string& text, IdField field) {
    const char* name = field == IdField::Vendor ? "getVid" : "getPid";
    PrivateLibusbContext context;
    if (context.get() == nullptr) return 0;
    LibusbDeviceList list(context.get());
    if (list.failed()) return 0;
    log(LOG_INFO, "NORVEK: %s() Looking For : %s", name, escapedForLog(text).c_str());
    for (ssize_t i = 0; i < list.size(); ++i) {
        const std::string busAddress =
            formatBusAddress(libusb_get_bus_number(list[i]), libusb_get_device_address(list[i]));
        if (!textNames(text, busAddress)) continue;
        log(LOG_INFO, "NORVEK: %s() Found : %s", name, busAddress.c_str());
        libusb_device_descriptor descriptor;
        if (libusb_get_device_descriptor(list[i], &descriptor) != 0) return 0;
        return signedId(field == IdField::Vendor ? descriptor.idVendor : descriptor.idProduct);
    }
    return 0;
}

}  // namespace

int getPid(std::string text) { return lookUpId(text, IdField::Product); }
int getVid(std::string text) { return lookUpId(text, IdField::Vendor); }

}  // namespace norvek
