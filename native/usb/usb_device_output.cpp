// Output reports: by interrupt transfer to the OUT endpoint, or as a HID SET_REPORT request.
#include <cstring>

#include "log/log.h"
#include "usb/usb_device.h"
#include "usb/usb_device_send.h"
#include "usb/usb_requests.h"

namespace {

// The wValue of SET_REPORT: report type 2 (output) in the high byte, report ID 0 in the low byte.
constexpr uint16_t OUTPUT_REPORT_0 = 0x0200;

// Both ways of sending name a vanished device with the same line.
constexpr const char* DEVICE_GONE_PREFIX =
    "NORVEK: write_Device failed.  Device no longer exists for m_usb_handle ";
constexpr norvek::NoHandleLines INTERRUPT_LINES = {
    "NORVEK: write_Device failed.  m_usb_handle was NULL.", DEVICE_GONE_PREFIX};
constexpr norvek::NoHandleLines CONTROL_LINES = {
    "NORVEK: Control Transfer Failed.  m_usb_handle was NULL.", DEVICE_GONE_PREFIX};

// A null pointer passes only with length 0, which later sends a report of zeros. A length above
// the report length is refused, not cut.
bool acceptable(const char* data, int length, int reportLength) {
    return length >= 0 && length <= reportLength && (length == 0 || data != nullptr);
}

}  // namespace

bool USBDevice::write_Device(char* data, int length, long timeout) {
    using norvek::log;
    const Sending sending(*this);
    const int outputLength = sending.outputReportLength();
    // The limit is the report length, not the output length, so a longer buffer can pass and be
    // cut below. With lengths 8 and 5, a call with 8 bytes sends the first 5, and one with 3 bytes
    // sends those and 2 zeros.
    if (!acceptable(data, length, sending.reportLength())) return false;

    // The report goes out with exactly the output report length: the caller's bytes, cut or
    // padded with zeros.
    unsigned char output[MAX_REPORT_LENGTH] = {};
    const int copied = length < outputLength ? length : outputLength;
    if (copied > 0) std::memcpy(output, data, static_cast<size_t>(copied));

    libusb_device_handle* const handle = sending.handle(INTERRUPT_LINES);
    if (handle == nullptr) return false;
    const auto endpoint = static_cast<unsigned char>(get_Out_Endpoint());
    int transferred = 0;
    const int rc = libusb_interrupt_transfer(handle, endpoint, output, outputLength, &transferred,
                                             static_cast<unsigned>(timeout));
    // A transfer that ends without an error but moved fewer bytes still counts as failed.
    if (rc == 0 && transferred == outputLength) {
        log(LOG_DEBUG, "NORVEK: write_Device Succeeded.  Bytes written (%d).", outputLength);
        return true;
    }
    log(LOG_DEBUG, "NORVEK: write_Device failed.  Bytes written (%d). Error Code (%s).",
        transferred, getLibUSBErrorString(rc).c_str());
    return false;
}

bool USBDevice::writeToControlTransfer(char* data, int length) {
    using norvek::log;
    // Logged before the lock is taken, so the line appears even when the call then waits for a
    // close or is refused.
    log(LOG_DEBUG, "NORVEK: Getting ready to perform a control transfer. Size: (%d)", length);
    const Sending sending(*this);
    const int reportLength = sending.reportLength();
    if (!acceptable(data, length, reportLength)) return false;

    unsigned char report[MAX_REPORT_LENGTH] = {};
    if (length > 0) std::memcpy(report, data, static_cast<size_t>(length));

    libusb_device_handle* const handle = sending.handle(CONTROL_LINES);
    if (handle == nullptr) return false;
    // Sends the whole report length whatever the caller passed, the rest being zeros; the output
    // report length plays no part here, unlike in write_Device.
    const int rc = libusb_control_transfer(
        handle, norvek::REQUEST_OUT_CLASS_INTERFACE, norvek::HID_SET_REPORT, OUTPUT_REPORT_0,
        norvek::INTERFACE_0, report, static_cast<uint16_t>(reportLength),
        norvek::CONTROL_REQUEST_TIMEOUT_MS);
    // libusb returns the byte count here, or a negative error code; a count of 0 is treated as
    // failure too.
    if (rc > 0) {
        log(LOG_DEBUG, "NORVEK: Control Transfer Succeeded.  Bytes written (%d).", rc);
        return true;
    }
    log(LOG_DEBUG, "NORVEK: Control Transfer Failed.");
    return false;
}
