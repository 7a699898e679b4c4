#include "usb/usb_device_registry.h"

#include "usb/usb_device.h"

namespace norvek {

// Constant-initialised: objects may be made by other libraries' static constructors.
HandleRegistry<USBDevice, ReportRing> usbDevices(HighBits::Ignored);

void registerUSBDevice(USBDevice* device, ReportRing** ring) { usbDevices.enter(device, ring); }

void unregisterUSBDevice(USBDevice* device) { usbDevices.leave(device); }

std::vector<USBDevice*> registeredUSBDevices() { return usbDevices.inOrder(); }

DeviceLease leaseUSBDevice(const void* candidate) {
    return usbDevices.lease(handleFromAddress(candidate));
}

USBDevice* withdrawUSBDevice(const void* candidate) {
    return usbDevices.withdraw(handleFromAddress(candidate));
}

}  // namespace norvek

// Holds no lease, so the answer may be outdated once returned.
bool doesUSBDeviceExist(USBDevice* device) { return norvek::usbDevices.contains(device); }
