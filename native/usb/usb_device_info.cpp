// What an opened device is: its strings, its coordinate extents from the HID report
// descriptor, and for two vendors the answers of the device query.
#include <cstring>

#include "common/full_sleep.h"
#include "log/log.h"
#include "usb/device_query.h"
#include "usb/device_rules.h"
#include "usb/report_descriptor.h"
#include "usb/usb_requests.h"
#include "usb/usb_device.h"

namespace {

using norvek::DEVICE_QUERY_TIMEOUT_MS;
using norvek::HID_GET_REPORT;
using norvek::HID_SET_REPORT;
using norvek::REQUEST_IN_CLASS_INTERFACE;
using norvek::REQUEST_IN_STANDARD_INTERFACE;
using norvek::REQUEST_OUT_CLASS_INTERFACE;

constexpr int WORK_BUFFER_SIZE = 256;
static_assert(norvek::REPORT_DESCRIPTOR_READ_LENGTH <= WORK_BUFFER_SIZE);
constexpr std::chrono::milliseconds DEVICE_QUERY_PAUSE{50};
constexpr uint16_t FEATURE_REPORT_2 = 0x0302;
constexpr uint16_t REPORT_DESCRIPTOR_TYPE = 0x2200;

// The nine feature reports of the device query, in the order they are sent.
constexpr uint8_t DEVICE_QUERY_COMMANDS[9][3] = {
    {0x02, 0x02, 0x00}, {0x02, 0x18, 0x04}, {0x02, 0x03, 0x00},
    {0x02, 0x04, 0x00},  // answered with the firmware version
    {0x02, 0x01, 0x00},  // answered with the largest X
    {0x02, 0x01, 0x01},  // answered with the largest Y
    {0x02, 0x08, 0x00}, {0x02, 0x10, 0x01}, {0x02, 0x18, 0x04},
};

}  // namespace

int USBDevice::get_HIDReport(char* data, int length, long timeout) {
    return libusb_control_transfer(m_usb_handle, REQUEST_IN_CLASS_INTERFACE, HID_GET_REPORT,
                                   FEATURE_REPORT_2, norvek::INTERFACE_0,
                                   reinterpret_cast<unsigned char*>(data),
                                   static_cast<uint16_t>(length), static_cast<unsigned>(timeout));
}

int USBDevice::set_HIDReport(char* data, int length, long timeout) {
    return libusb_control_transfer(m_usb_handle, REQUEST_OUT_CLASS_INTERFACE, HID_SET_REPORT,
                                   FEATURE_REPORT_2, norvek::INTERFACE_0,
                                   reinterpret_cast<unsigned char*>(data),
                                   static_cast<uint16_t>(length), static_cast<unsigned>(timeout));
}

void USBDevice::parse_Report_Data(char* data, int length) {
    const norvek::ReportExtents found = norvek::scanReportDescriptor(
        reinterpret_cast<const uint8_t*>(data), length,
        {m_max_x, m_max_y, m_physical_min_x, m_physical_min_y, m_max_pressure});
    m_max_x = found.maxX;
    m_max_y = found.maxY;
    m_physical_min_x = found.physicalMinX;
    m_physical_min_y = found.physicalMinY;
    m_max_pressure = found.maxPressure;
}

void USBDevice::setString(std::string& field, const std::string& value) {
    std::lock_guard<std::mutex> lock(m_strings_mutex);
    field = value;
}

std::string USBDevice::GetSerialNumber() const {
    std::lock_guard<std::mutex> lock(m_strings_mutex);
    return m_serial_number;
}

std::string USBDevice::GetFirmwareVersion() const {
    std::lock_guard<std::mutex> lock(m_strings_mutex);
    return m_firmware_version;
}

std::string USBDevice::GetProductName() const {
    std::lock_guard<std::mutex> lock(m_strings_mutex);
    return m_product_name;
}

void USBDevice::get_Device_Info() {
    unsigned char work[WORK_BUFFER_SIZE];

    // The interface string of interface 0 serves as the firmware version, unless the device
    // query replaces it. A string that cannot be read leaves the buffer zeroed: an empty field.
    const struct {
        uint16_t index;
        std::string* field;
    } strings[] = {
        {m_manufacturer_index, &m_manufacturer},
        {m_product_index, &m_product_name},
        {m_interface_string_index, &m_firmware_version},
        {m_serial_number_index, &m_serial_number},
    };
    for (const auto& s : strings) {
        if (s.index == 0) continue;
        std::memset(work, 0, sizeof work);
        libusb_get_string_descriptor_ascii(m_usb_handle, static_cast<uint8_t>(s.index), work,
                                           sizeof work);
        work[sizeof work - 1] = 0;
        setString(*s.field, reinterpret_cast<const char*>(work));
    }

    std::memset(work, 0, sizeof work);
    const int length = libusb_control_transfer(
        m_usb_handle, REQUEST_IN_STANDARD_INTERFACE, LIBUSB_REQUEST_GET_DESCRIPTOR,
        REPORT_DESCRIPTOR_TYPE, norvek::INTERFACE_0, work, norvek::REPORT_DESCRIPTOR_READ_LENGTH,
        norvek::REPORT_DESCRIPTOR_TIMEOUT_MS);
    if (length < 0) {
        norvek::log(LOG_DEBUG, "NORVEK:  get_Device_Info() Retrieving Report descriptor Failed...");
    } else {
        parse_Report_Data(reinterpret_cast<char*>(work), length);
    }

    const uint16_t vid = static_cast<uint16_t>(m_vid);
    if (norvek::extentsDoubled(vid)) {
        // Compounds over the opens of one object, since the scan keeps a non-zero extent.
        m_max_x = norvek::clampToInt(2 * static_cast<int64_t>(m_max_x));
        m_max_y = norvek::clampToInt(2 * static_cast<int64_t>(m_max_y));
        return;
    }
    if (norvek::extentsQueried(vid)) deviceQuery();
}

// The device query: feature report 2 commands, three of them answered. A send's result is not
// looked at; an answer counts only when the device returned at least one byte.
void USBDevice::deviceQuery() {
    char work[WORK_BUFFER_SIZE];
    auto send = [this](int n) {
        char command[3];
        std::memcpy(command, DEVICE_QUERY_COMMANDS[n - 1], sizeof command);
        set_HIDReport(command, sizeof command, DEVICE_QUERY_TIMEOUT_MS);
        norvek::sleepFully(DEVICE_QUERY_PAUSE);
    };
    auto ask = [this, &work]() -> int {
        std::memset(work, 0, sizeof work);
        return norvek::queryAnswerValue(work,
                                        get_HIDReport(work, sizeof work, DEVICE_QUERY_TIMEOUT_MS));
    };

    for (int n = 1; n <= 4; ++n) send(n);
    if (int a = ask(); a >= 0) setString(m_firmware_version, norvek::firmwareVersionText(a));
    send(5);
    if (int a = ask(); a >= 0) m_max_x = a - 1;
    send(6);
    if (int a = ask(); a >= 0) m_max_y = a - 1;
    for (int n = 7; n <= 9; ++n) send(n);
}
