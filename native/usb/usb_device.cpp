// Construction, destruction and the constant accessors of USBDevice.
#include "usb/usb_device.h"

#include "build_settings.h"
#include "usb/usb_device_registry.h"

// Registered last: from then on a stale handle of the same value may reach the object.
USBDevice::USBDevice() {
    std::atomic<uint32_t>* queuedReports = nullptr;
    norvek::registerUSBDevice(this, &queuedReports);
    // The number of queued reports goes to the object's registry slot, where a poll reads it
    // without a lease or a lock. Nothing is queued before the first open.
    m_input_reports.publishSizeIn(queuedReports);
}

// The owner closes the device first (close_Device joins the reader and empties the queue), so
// no thread uses the object any more when it is deleted.
USBDevice::~USBDevice() { norvek::unregisterUSBDevice(this); }

int USBDevice::get_Out_Endpoint() const {
    const uint16_t vid = static_cast<uint16_t>(m_vid);
    const uint16_t pid = static_cast<uint16_t>(m_pid);
    if (vid == norvek::FAMILY_VENDOR_ID && pid >= 0x0700 && pid <= 0x0702) return 2;
    return 1;
}
