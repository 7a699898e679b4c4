#include "check_report.h"

#include <algorithm>

#include "usb/device_key.h"

namespace norvek::check {

int exitStatus(const Report& report) {
    if (report.usbError) return USB_FAILED;
    if (report.devices.empty()) return 1;
    const bool usable = std::any_of(report.devices.begin(), report.devices.end(),
                                    [](const DeviceReport& d) { return d.usable(); });
    return usable ? 0 : 2;
}

std::string supportedVendorsText() {
    std::string text;
    for (const uint16_t vendor : SUPPORTED_VENDOR_IDS) {
        if (!text.empty()) text += ", ";
        text += idText(vendor);
    }
    return text;
}

}  // namespace norvek::check
