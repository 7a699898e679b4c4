// A libusb device list that is released, with the references the listing took, on every path.
#pragma once

#include <libusb.h>

namespace norvek {

class LibusbDeviceList final {
public:
    explicit LibusbDeviceList(libusb_context* context)
        : m_count(libusb_get_device_list(context, &m_devices)) {}
    ~LibusbDeviceList() {
        if (m_count >= 0) libusb_free_device_list(m_devices, 1);
    }
    LibusbDeviceList(const LibusbDeviceList&) = delete;
    LibusbDeviceList& operator=(const LibusbDeviceList&) = delete;

    bool failed() const { return m_count < 0; }
    // libusb's error code when the listing failed, else 0.
    int error() const { return m_count < 0 ? static_cast<int>(m_count) : 0; }
    ssize_t size() const { return m_count < 0 ? 0 : m_count; }
    libusb_device* operator[](ssize_t i) const { return m_devices[i]; }

private:
    libusb_device** m_devices = nullptr;
    ssize_t m_count;
};

// A private libusb context for one call, never the default context of the opened devices.
class PrivateLibusbContext final {
public:
    PrivateLibusbContext() : m_error(libusb_init(&m_context)) {
        if (m_error != 0) m_context = nullptr;
    }
    ~PrivateLibusbContext() {
        if (m_context != nullptr) libusb_exit(m_context);
    }
    PrivateLibusbContext(const PrivateLibusbContext&) = delete;
    PrivateLibusbContext& operator=(const PrivateLibusbContext&) = delete;

    libusb_context* get() const { return m_context; }
    // libusb_init's error code when it failed (get() is null then), else 0.
    int error() const { return m_error; }

private:
    libusb_context* m_context = nullptr;
    int m_error;
};

}  // namespace norvek
