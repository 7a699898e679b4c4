// The firmware-update requests of DFU 1.1: detach, download, get status, clear status, get
// state and abort. Each is one control transfer on interface 0; answers are handed on as they
// arrived.
#include <cstring>
#include <vector>

#include "log/log.h"
#include "usb/usb_device.h"
#include "usb/usb_device_send.h"
#include "usb/usb_requests.h"

namespace {

using norvek::CONTROL_REQUEST_TIMEOUT_MS;
using norvek::INTERFACE_0;
using norvek::REQUEST_IN_CLASS_INTERFACE;
using norvek::REQUEST_OUT_CLASS_INTERFACE;

constexpr uint8_t DFU_DETACH = 0;
constexpr uint8_t DFU_DNLOAD = 1;
constexpr uint8_t DFU_GETSTATUS = 3;
constexpr uint8_t DFU_CLRSTATUS = 4;
constexpr uint8_t DFU_GETSTATE = 5;
constexpr uint8_t DFU_ABORT = 6;
constexpr int DFU_STATUS_LENGTH = 6;
constexpr int DFU_MAX_BLOCK = 65535;

// The two lines of a request that has nothing to be sent on.
constexpr norvek::NoHandleLines noHandleLines(const char* handleNull,
                                              const char* deviceGonePrefix) {
    return {handleNull, deviceGonePrefix};
}
#define DFU_NO_HANDLE_LINES(name)                                        \
    noHandleLines("NORVEK: DFU " name " Failed. m_usb_handle was NULL.", \
                  "NORVEK: DFU " name " failed.  Device no longer exists for m_usb_handle: ")

}  // namespace

// Detach, clear status and abort: no data stage, and success whenever libusb reports no error.
bool USBDevice::dfuPlainRequest(uint8_t request, const char* name,
                                const norvek::NoHandleLines& lines) {
    const Sending sending(*this);
    libusb_device_handle* const handle = sending.handle(lines);
    if (handle == nullptr) return false;
    const int rc = libusb_control_transfer(handle, REQUEST_OUT_CLASS_INTERFACE, request, 0,
                                           INTERFACE_0, nullptr, 0, CONTROL_REQUEST_TIMEOUT_MS);
    if (rc < 0) {
        norvek::log(LOG_DEBUG, "NORVEK: DFU %s Failed.", name);
        return false;
    }
    norvek::log(LOG_DEBUG, "NORVEK: DFU %s Succeeded.", name);
    return true;
}

// wValue 0: the device is given a detach time-out of zero.
bool USBDevice::dfuDetach() {
    return dfuPlainRequest(DFU_DETACH, "Detach", DFU_NO_HANDLE_LINES("Detach"));
}

bool USBDevice::dfuClearStatus() {
    return dfuPlainRequest(DFU_CLRSTATUS, "ClearStatus", DFU_NO_HANDLE_LINES("ClearStatus"));
}

bool USBDevice::dfuAbort() {
    return dfuPlainRequest(DFU_ABORT, "Abort", DFU_NO_HANDLE_LINES("Abort"));
}

bool USBDevice::dfuDownload(int block, char* data, int length) {
    // wLength carries 16 bits: longer blocks cannot be sent, negative ones mean nothing.
    if (length < 0 || length > DFU_MAX_BLOCK || (length > 0 && data == nullptr)) return false;
    const Sending sending(*this);
    libusb_device_handle* const handle = sending.handle(DFU_NO_HANDLE_LINES("Download"));
    if (handle == nullptr) return false;
    std::vector<unsigned char> copy(static_cast<size_t>(length), 0);
    if (length > 0) std::memcpy(copy.data(), data, static_cast<size_t>(length));
    const int rc = libusb_control_transfer(
        handle, REQUEST_OUT_CLASS_INTERFACE, DFU_DNLOAD, static_cast<uint16_t>(block), INTERFACE_0,
        length > 0 ? copy.data() : nullptr, static_cast<uint16_t>(length),
        CONTROL_REQUEST_TIMEOUT_MS);
    // A zero-length block ends the download; any other block needs a byte taken.
    if (rc < 0 || (length > 0 && rc == 0)) {
        norvek::log(LOG_DEBUG, "NORVEK: DFU Download Failed.");
        return false;
    }
    norvek::log(LOG_DEBUG, "NORVEK: DFU Download Succeeded.  Bytes written (%d)", rc);
    return true;
}

int USBDevice::dfuGetStatus(char* status) {
    if (status == nullptr) return 0;
    const Sending sending(*this);
    libusb_device_handle* const handle = sending.handle(DFU_NO_HANDLE_LINES("GetStatus"));
    if (handle == nullptr) return 0;
    unsigned char reply[DFU_STATUS_LENGTH] = {};
    const int rc =
        libusb_control_transfer(handle, REQUEST_IN_CLASS_INTERFACE, DFU_GETSTATUS, 0, INTERFACE_0,
                                reply, DFU_STATUS_LENGTH, CONTROL_REQUEST_TIMEOUT_MS);
    if (rc < DFU_STATUS_LENGTH) {
        norvek::log(LOG_DEBUG, "NORVEK: DFU GetStatus Failed.");
        return 0;
    }
    std::memcpy(status, reply, DFU_STATUS_LENGTH);
    norvek::log(LOG_DEBUG, "NORVEK: DFU GetStatus Succeeded.  Bytes received (%d)", rc);
    return rc;
}

int USBDevice::dfuGetState(char* state) {
    if (state == nullptr) return 0;
    const Sending sending(*this);
    libusb_device_handle* const handle = sending.handle(DFU_NO_HANDLE_LINES("GetState"));
    if (handle == nullptr) return 0;
    unsigned char reply = 0;
    const int rc = libusb_control_transfer(handle, REQUEST_IN_CLASS_INTERFACE, DFU_GETSTATE, 0,
                                           INTERFACE_0, &reply, 1, CONTROL_REQUEST_TIMEOUT_MS);
    if (rc < 1) {
        norvek::log(LOG_DEBUG, "NORVEK: DFU GetState Failed.");
        return 0;
    }
    *state = static_cast<char>(reply);
    norvek::log(LOG_DEBUG, "NORVEK: DFU GetState Succeeded.  Bytes received (%d)", rc);
    return rc;
}
