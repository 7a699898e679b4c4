#include "usb/usb_device_registry.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "usb/USBDevice.h"

namespace norvek {
namespace {

struct Entry {
    USBDevice* device;
    int leases;
    bool withdrawn;
};

// `usbDevices`: the live objects in order of creation, each once.
std::mutex registryMutex;
std::condition_variable leaseReturned;
std::vector<Entry> usbDevices;

std::vector<Entry>::iterator find(const void* candidate) {
    return std::find_if(usbDevices.begin(), usbDevices.end(),
                        [candidate](const Entry& e) { return e.device == candidate; });
}

}  // namespace

void registerUSBDevice(USBDevice* device) {
    std::lock_guard<std::mutex> lock(registryMutex);
    usbDevices.push_back(Entry{device, 0, false});
}

void unregisterUSBDevice(USBDevice* device) {
    std::lock_guard<std::mutex> lock(registryMutex);
    auto it = find(device);
    if (it != usbDevices.end()) usbDevices.erase(it);
}

std::vector<USBDevice*> registeredUSBDevices() {
    std::lock_guard<std::mutex> lock(registryMutex);
    std::vector<USBDevice*> devices;
    devices.reserve(usbDevices.size());
    for (const Entry& e : usbDevices) devices.push_back(e.device);
    return devices;
}

DeviceLease leaseUSBDevice(const void* candidate) {
    if (candidate == nullptr) return DeviceLease();
    std::lock_guard<std::mutex> lock(registryMutex);
    auto it = find(candidate);
    if (it == usbDevices.end() || it->withdrawn) return DeviceLease();
    ++it->leases;
    return DeviceLease(it->device);
}

DeviceLease::~DeviceLease() {
    if (m_device == nullptr) return;
    std::lock_guard<std::mutex> lock(registryMutex);
    auto it = find(m_device);
    if (it != usbDevices.end() && --it->leases == 0 && it->withdrawn) leaseReturned.notify_all();
}

USBDevice* withdrawUSBDevice(const void* candidate) {
    if (candidate == nullptr) return nullptr;
    std::unique_lock<std::mutex> lock(registryMutex);
    auto it = find(candidate);
    if (it == usbDevices.end() || it->withdrawn) return nullptr;
    it->withdrawn = true;
    USBDevice* device = it->device;
    // The entry stays in place (in order) until the destructor removes it; only this thread
    // waits for it, and nothing else erases a withdrawn entry.
    leaseReturned.wait(lock, [device] {
        auto e = find(device);
        return e == usbDevices.end() || e->leases == 0;
    });
    return device;
}

}  // namespace norvek

bool doesUSBDeviceExist(USBDevice* device) {
    if (device == nullptr) return false;
    std::lock_guard<std::mutex> lock(norvek::registryMutex);
    return norvek::find(device) != norvek::usbDevices.end();
}
