// Names of libusb error codes, as every log line of the USB subsystem prints them.
#include "usb/usb_device.h"

// libusb names its error codes by their enumerators, as the log lines need them. For anything
// else (success, its transfer statuses, codes it does not know) it has texts of its own, which
// the log lines show as nothing.
std::string getLibUSBErrorString(int code) {
    const bool namedError = (code <= LIBUSB_ERROR_IO && code >= LIBUSB_ERROR_NOT_SUPPORTED) ||
                            code == LIBUSB_ERROR_OTHER;
    return namedError ? libusb_error_name(code) : std::string();
}
