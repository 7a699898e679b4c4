// The registry `usbDevices` of live USBDevice objects, and leases that keep an object alive
// while a native method works on it.
//
// Java threads create, destroy and use objects at the same time. A native never follows a
// handle until the registry has found it, and it holds a lease for as long as it uses the
// object; destroying an object first withdraws it from the registry, so no new lease can be
// taken, then waits until the last lease has been returned.
#pragma once

#include <cstddef>
#include <vector>

class USBDevice;

namespace norvek {

void registerUSBDevice(USBDevice* device);     // the constructor's part
void unregisterUSBDevice(USBDevice* device);   // the destructor's part
std::vector<USBDevice*> registeredUSBDevices(); // in order of creation

class DeviceLease {
public:
    DeviceLease() = default;
    ~DeviceLease();
    DeviceLease(DeviceLease&& other) noexcept : m_device(other.m_device) { other.m_device = nullptr; }
    DeviceLease& operator=(DeviceLease&&) = delete;
    DeviceLease(const DeviceLease&) = delete;

    explicit operator bool() const { return m_device != nullptr; }
    USBDevice* operator->() const { return m_device; }
    USBDevice& operator*() const { return *m_device; }

private:
    friend DeviceLease leaseUSBDevice(const void* candidate);
    explicit DeviceLease(USBDevice* device) : m_device(device) {}
    USBDevice* m_device = nullptr;
};

// A lease on the object at `candidate`, or an empty lease when no live object is there (or it
// is being destroyed). The candidate is compared, never followed.
DeviceLease leaseUSBDevice(const void* candidate);

// Withdraws the object from new leases and waits until every lease on it has been returned.
// Returns the object for the caller to close and delete, or null when it was not registered
// (or another thread is already destroying it).
USBDevice* withdrawUSBDevice(const void* candidate);

}  // namespace norvek
