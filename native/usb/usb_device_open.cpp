// Opening a USBDevice on the attached device that a requested text names, and closing it.
#include <chrono>

#include "build_settings.h"
#include "common/full_sleep.h"
#include "log/log.h"
#include "usb/usb_device.h"
#include "usb/device_key.h"
#include "usb/device_rules.h"
#include "usb/device_scan.h"
#include "usb/report_lengths.h"
#include "usb/libusb_device_list.h"

namespace {

// Every open lasts at least this long, the successful ones included: the device settles.
constexpr std::chrono::seconds OPEN_SETTLE_TIME{1};

}  // namespace

bool USBDevice::isOpen() const {
    std::shared_lock<std::shared_mutex> lock(m_handle_mutex);
    return m_usb_handle != nullptr;
}

bool USBDevice::inFirmwareUpdateMode() const {
    return norvek::inFirmwareUpdateMode(static_cast<uint16_t>(m_vid), static_cast<uint16_t>(m_pid));
}

// An open device keeps its own reference to libusb's default context, so that the context
// outlives an unsubscription of the Java side while the device is open.
void USBDevice::releaseDefaultContext() {
    if (m_holds_default_context) {
        m_holds_default_context = false;
        libusb_exit(nullptr);
    }
}

bool USBDevice::open_Device(std::string requested) {
    std::lock_guard<std::mutex> openLock(m_open_mutex);
    const bool result = openOnDefaultContext(requested);
    // Only now, with every device and list of the attempt released, may a failed open give back
    // its reference to the default context: the last reference ends the context, and a libusb
    // device must never outlive its context.
    if (!result && m_usb_handle == nullptr) releaseDefaultContext();
    norvek::sleepFully(OPEN_SETTLE_TIME);
    return result;
}

bool USBDevice::openOnDefaultContext(const std::string& requested) {
    using norvek::log;
    if (!m_holds_default_context) {
        if (libusb_init(nullptr) != 0) return false;
        m_holds_default_context = true;
    }
    libusb_device* chosen = nullptr;
    {
        norvek::LibusbDeviceList list(nullptr);
        if (list.failed()) return false;
        log(LOG_INFO, "NORVEK: open_Device() Looking For : %s",
            norvek::escapedForLog(requested).c_str());
        if (list.size() == 0) return false;

        std::string chosenKey;
        for (ssize_t i = 0; i < list.size(); ++i) {
            const auto key = norvek::scanDevice(
                list[i],
                "NORVEK: Unable to retrieve device descriptor so we cannot validate a device "
                "match.  Moving on to next device.");
            if (key && norvek::textNames(requested, *key)) {
                chosen = libusb_ref_device(list[i]);
                chosenKey = *key;
                break;
            }
        }
        if (chosen == nullptr) return false;
        log(LOG_INFO, "NORVEK: open_Device() Found : %s", chosenKey.c_str());
    }
    // The chosen device keeps the reference taken above until the end of this call.
    struct DeviceRef {
        libusb_device* d;
        ~DeviceRef() { libusb_unref_device(d); }
    } chosenRef{chosen};

    libusb_device_descriptor descriptor;
    int rc = libusb_get_device_descriptor(chosen, &descriptor);
    if (rc != 0) {
        log(LOG_DEBUG,
            "NORVEK: Unable to retrieve device descriptor.  Device will not be opened. Error Code "
            "(%s).",
            getLibUSBErrorString(rc).c_str());
        return false;
    }
    m_vid = static_cast<int16_t>(descriptor.idVendor);
    m_pid = static_cast<int16_t>(descriptor.idProduct);
    m_serial_number_index = descriptor.iSerialNumber;
    m_manufacturer_index = descriptor.iManufacturer;
    m_product_index = descriptor.iProduct;

    bool lengthsRead;
    {
        // A write on another thread sends by the handle and the lengths of one and the same open.
        std::unique_lock<std::shared_mutex> handleLock(m_handle_mutex);
        if (m_usb_handle != nullptr) {
            handleLock.unlock();
            log(LOG_DEBUG, "NORVEK: m_usb_handle is not NULL.  Device is already open.");
            return false;
        }
        rc = libusb_open(chosen, &m_usb_handle);
        if (rc != 0) {
            m_usb_handle = nullptr;
            handleLock.unlock();
            log(LOG_DEBUG, "NORVEK: libusb_open failed with error code %s",
                getLibUSBErrorString(rc).c_str());
            return false;
        }
        lengthsRead = readReportLengths(chosen);
    }
    if (!lengthsRead) {
        closeHandle();
        return false;
    }

    if (libusb_kernel_driver_active(m_usb_handle, 0) == 1 &&
        libusb_detach_kernel_driver(m_usb_handle, 0) != 0) {
        // Half open: the handle stays until close_Device.
        log(LOG_DEBUG, "NORVEK: Failed to detach active Kernel Driver.");
        return false;
    }

    if (libusb_claim_interface(m_usb_handle, 0) != 0) {
        log(LOG_DEBUG, "NORVEK: Unable to claim interface. Closing device.");
        closeHandle();
        return false;
    }

    get_Device_Info();

    if (inFirmwareUpdateMode()) {
        bool ours;
        {
            std::lock_guard<std::mutex> lock(m_strings_mutex);
            ours = norvek::carriesFirmwareMarker(m_manufacturer);
        }
        if (ours) return true;
        closeHandle();
        log(LOG_DEBUG, "NORVEK: DFU Device isn't ours.  Closing device.");
        return false;
    }

    m_input_reports.reset(m_report_length);  // empty: close_Device emptied it
    m_read_thread_running = true;
    m_read_thread_started = pthread_create(&m_read_thread, nullptr, readThreadLoop, this) == 0;
    if (!m_read_thread_started) m_read_thread_running = false;
    return true;
}

// Report lengths from interface 0, alternate setting 0 of the active configuration. A device
// without that interface, or without an endpoint on it, cannot be served and is refused.
bool USBDevice::readReportLengths(libusb_device* device) {
    using norvek::log;
    libusb_config_descriptor* config = nullptr;
    int rc = libusb_get_active_config_descriptor(device, &config);
    if (rc != 0) {
        log(LOG_DEBUG,
            "NORVEK: Unable to retrieve active configuration descriptor.  Device will not be "
            "opened. Error Code (%s).",
            getLibUSBErrorString(rc).c_str());
        return false;
    }
    struct ConfigRef {
        libusb_config_descriptor* c;
        ~ConfigRef() { libusb_free_config_descriptor(c); }
    } configRef{config};

    norvek::ReportLengths lengths;
    const norvek::LengthsRefusal refusal =
        norvek::readReportLengths(*config, static_cast<uint16_t>(m_pid), lengths);
    if (refusal == norvek::LengthsRefusal::noInterface) {
        log(LOG_DEBUG,
            "NORVEK: Active configuration has no interface 0.  Device will not be opened.");
        return false;
    }
    m_interface_string_index = lengths.interfaceString;
    if (refusal == norvek::LengthsRefusal::noEndpoint) {
        log(LOG_DEBUG,
            "NORVEK: Interface 0 of the active configuration has no endpoint.  Device will not be "
            "opened.");
        return false;
    }
    if (refusal == norvek::LengthsRefusal::tooLong) {
        log(LOG_DEBUG, "NORVEK: Report length (%d) is larger than %d.  Device will not be opened.",
            lengths.report, MAX_REPORT_LENGTH);
        return false;
    }
    m_report_length = lengths.report;
    m_output_report_length = lengths.output;
    return true;
}

void USBDevice::close_Device() {
    std::lock_guard<std::mutex> openLock(m_open_mutex);
    closeHandle();
    releaseDefaultContext();
}

void USBDevice::closeHandle() {
    using norvek::log;
    libusb_device_handle* handle;
    {
        std::shared_lock<std::shared_mutex> lock(m_handle_mutex);
        handle = m_usb_handle;
    }
    if (handle == nullptr) return;
    log(LOG_DEBUG, "NORVEK: close_Device on handle %d", norvek::handleForLog(handle));
    m_read_thread_running = false;
    // The reader's transfers time out regularly, so it sees the cleared flag soon.
    if (m_read_thread_started) {
        pthread_join(m_read_thread, nullptr);
        m_read_thread_started = false;
    }
    log(LOG_DEBUG, "NORVEK: close_Device: About to clear input report queue for handle %d",
        norvek::handleForLog(handle));
    clearQueue();
    log(LOG_DEBUG, "NORVEK: close_Device: About to release interface and close for handle %d",
        norvek::handleForLog(handle));
    {
        // Waits for writes and firmware requests in progress on other threads.
        std::unique_lock<std::shared_mutex> lock(m_handle_mutex);
        libusb_release_interface(m_usb_handle, 0);
        libusb_close(m_usb_handle);
        m_usb_handle = nullptr;
    }
}
