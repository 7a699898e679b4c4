// The firmware-update requests of DFU 1.1: detach, download, get status, clear status, get
// state and abort. Each is one control transfer on interface 0; answers are handed on as they
// arrived.
#include <cstring>
#include <vector>

#include "log/log.h"
#include "usb/USBDevice.h"

namespace {

constexpr uint8_t DFU_OUT = 0x21;  // class request to an interface, host to device
constexpr uint8_t DFU_IN = 0xA1;   // the same, device to host
constexpr uint8_t DFU_DETACH = 0;
constexpr uint8_t DFU_DNLOAD = 1;
constexpr uint8_t DFU_GETSTATUS = 3;
constexpr uint8_t DFU_CLRSTATUS = 4;
constexpr uint8_t DFU_GETSTATE = 5;
constexpr uint8_t DFU_ABORT = 6;
constexpr unsigned DFU_TIMEOUT_MS = 200;
constexpr int DFU_STATUS_LENGTH = 6;
constexpr int DFU_MAX_BLOCK = 65535;

// Requests without a data stage succeed whenever libusb reports no error.
bool reportPlainRequest(int rc, const char* name) {
    if (rc < 0) {
        norvek::log(LOG_DEBUG, "NORVEK: DFU %s Failed.", name);
        return false;
    }
    norvek::log(LOG_DEBUG, "NORVEK: DFU %s Succeeded.", name);
    return true;
}

}  // namespace

// Runs one request on the open handle, which stays open while it runs. Without a handle, or a
// device behind it, gives `failure` and the request's line.
template <typename Result, typename Request>
Result USBDevice::onOpenHandle(const char* nullLine, const char* goneLinePrefix, Result failure,
                               Request&& request) {
    std::shared_lock<std::shared_mutex> handleLock(m_handle_mutex);
    libusb_device_handle* handle = handleToSendOn(nullLine, goneLinePrefix);
    return handle != nullptr ? request(handle) : failure;
}

// The two lines of a request that has nothing to be sent on.
#define DFU_NO_HANDLE_LINES(name)                                  \
    "NORVEK: DFU " name " Failed. m_usb_handle was NULL.",          \
        "NORVEK: DFU " name " failed.  Device no longer exists for m_usb_handle: "

bool USBDevice::dfuDetach() {
    return onOpenHandle(DFU_NO_HANDLE_LINES("Detach"), false, [](libusb_device_handle* h) {
        const int rc = libusb_control_transfer(h, DFU_OUT, DFU_DETACH, 0, 0, nullptr, 0, DFU_TIMEOUT_MS);
        return reportPlainRequest(rc, "Detach");
    });
}

bool USBDevice::dfuClearStatus() {
    return onOpenHandle(DFU_NO_HANDLE_LINES("ClearStatus"), false, [](libusb_device_handle* h) {
        const int rc = libusb_control_transfer(h, DFU_OUT, DFU_CLRSTATUS, 0, 0, nullptr, 0, DFU_TIMEOUT_MS);
        return reportPlainRequest(rc, "ClearStatus");
    });
}

bool USBDevice::dfuAbort() {
    return onOpenHandle(DFU_NO_HANDLE_LINES("Abort"), false, [](libusb_device_handle* h) {
        const int rc = libusb_control_transfer(h, DFU_OUT, DFU_ABORT, 0, 0, nullptr, 0, DFU_TIMEOUT_MS);
        return reportPlainRequest(rc, "Abort");
    });
}

bool USBDevice::dfuDownload(int block, char* data, int length) {
    // wLength carries 16 bits: longer blocks cannot be sent, negative ones mean nothing.
    if (length < 0 || length > DFU_MAX_BLOCK || (length > 0 && data == nullptr)) return false;
    return onOpenHandle(DFU_NO_HANDLE_LINES("Download"), false, [&](libusb_device_handle* h) {
        std::vector<unsigned char> copy(static_cast<size_t>(length), 0);
        if (length > 0) std::memcpy(copy.data(), data, static_cast<size_t>(length));
        const int rc = libusb_control_transfer(h, DFU_OUT, DFU_DNLOAD, static_cast<uint16_t>(block),
                                               0, length > 0 ? copy.data() : nullptr,
                                               static_cast<uint16_t>(length), DFU_TIMEOUT_MS);
        // A zero-length block ends the download; any other block needs a byte taken.
        if (rc < 0 || (length > 0 && rc == 0)) {
            norvek::log(LOG_DEBUG, "NORVEK: DFU Download Failed.");
            return false;
        }
        norvek::log(LOG_DEBUG, "NORVEK: DFU Download Succeeded.  Bytes written (%d)", rc);
        return true;
    });
}

int USBDevice::dfuGetStatus(char* status) {
    if (status == nullptr) return 0;
    return onOpenHandle(DFU_NO_HANDLE_LINES("GetStatus"), 0, [status](libusb_device_handle* h) {
        unsigned char reply[DFU_STATUS_LENGTH] = {};
        const int rc = libusb_control_transfer(h, DFU_IN, DFU_GETSTATUS, 0, 0, reply,
                                               DFU_STATUS_LENGTH, DFU_TIMEOUT_MS);
        if (rc < DFU_STATUS_LENGTH) {
            norvek::log(LOG_DEBUG, "NORVEK: DFU GetStatus Failed.");
            return 0;
        }
        std::memcpy(status, reply, DFU_STATUS_LENGTH);
        norvek::log(LOG_DEBUG, "NORVEK: DFU GetStatus Succeeded.  Bytes received (%d)", rc);
        return rc;
    });
}

int USBDevice::dfuGetState(char* state) {
    if (state == nullptr) return 0;
    return onOpenHandle(DFU_NO_HANDLE_LINES("GetState"), 0, [state](libusb_device_handle* h) {
        unsigned char reply = 0;
        const int rc = libusb_control_transfer(h, DFU_IN, DFU_GETSTATE, 0, 0, &reply, 1,
                                               DFU_TIMEOUT_MS);
        if (rc < 1) {
            norvek::log(LOG_DEBUG, "NORVEK: DFU GetState Failed.");
            return 0;
        }
        *state = static_cast<char>(reply);
        norvek::log(LOG_DEBUG, "NORVEK: DFU GetState Succeeded.  Bytes received (%d)", rc);
        return rc;
    });
}
