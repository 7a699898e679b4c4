#include "check_report.h"

#include <algorithm>

namespace norvek::check {

int exitStatus(const Report& report) {
    if (report.usbError) return USB_FAILED;
    if (report.devices.empty()) return 1;
    const bool usable = std::any_of(report.devices.begin(), report.devices.end(),
                                    [](const DeviceReport& d) { return d.usable(); });
    return usable ? 0 : 2;
}

}  // namespace norvek::check
