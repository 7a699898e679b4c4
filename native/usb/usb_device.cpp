// Construction, destruction and the constant accessors of USBDevice.
#include "usb/usb_device.h"

#include "build_settings.h"
#include "usb/usb_device_registry.h"

// Registered last: from then on a stale handle of the same value may reach the object.
USBDevice::USBDevice() {
    norvek::ReportRing* ring = nullptr;
    norvek::registerUSBDevice(this, &ring);
    // The queue's ring is the object's registry slot's, where a poll takes reports without a
    // lease or a lock. Nothing is queued before the first open.
    m_input_reports.attachRing(ring);
}

// The owner closes the device first (close_Device joins the reader and empties the queue), so
// no thread uses the object any more when it is deleted. The ring stays with the registry slot:
// emptied before the slot is given up, so that the next object there starts with none of these
// reports.
USBDevice::~USBDevice() {
    m_input_reports.clear();
    norvek::unregisterUSBDevice(this);
}

int USBDevice::get_Out_Endpoint() const {
    const uint16_t vid = static_cast<uint16_t>(m_vid);
    const uint16_t pid = static_cast<uint16_t>(m_pid);
    if (vid == norvek::FAMILY_VENDOR_ID && pid >= 0x0700 && pid <= 0x0702) return 2;
    return 1;
}
