// The one way a request made on a Java thread reaches the device: output reports by interrupt
// OUT and by SET_REPORT, and the DFU requests.
//
// A Sending holds m_handle_mutex shared for as long as it lives, so that the handle it sends on
// and the report lengths of the same open stay as they are: a close of the device, and a new
// open after it, wait until the request has ended.
#pragma once

#include <mutex>
#include <shared_mutex>

#include "log/log.h"
#include "usb/usb_device.h"

namespace norvek {

// What a request logs when there is nothing to send on: no open handle, or no device behind it
// (the prefix is followed by the handle's value).
struct NoHandleLines {
    const char* handleNull;
    const char* deviceGonePrefix;
};

}  // namespace norvek

class USBDevice::Sending final {
public:
    explicit Sending(const USBDevice& device) : m_device(device), m_lock(device.m_handle_mutex) {}
    Sending(const Sending&) = delete;
    Sending& operator=(const Sending&) = delete;

    int reportLength() const { return m_device.m_report_length; }
    int outputReportLength() const { return m_device.m_output_report_length; }

    // The open handle with a device behind it, or null after logging why there is none.
    libusb_device_handle* handle(const norvek::NoHandleLines& lines) const {
        libusb_device_handle* const h = m_device.m_usb_handle;
        if (h == nullptr) {
            norvek::log(LOG_DEBUG, "%s", lines.handleNull);
            return nullptr;
        }
        if (libusb_get_device(h) == nullptr) {
            norvek::log(LOG_DEBUG, "%s%d", lines.deviceGonePrefix, norvek::handleForLog(h));
            return nullptr;
        }
        return h;
    }

private:
    const USBDevice& m_device;
    std::shared_lock<std::shared_mutex> m_lock;
};
