// The registry `usbDevices` of live USBDevice objects, and leases that keep an object alive
// while a native method works on it (common/handle_registry.h has the rules).
//
// Java threads create, destroy and use objects at the same time. A native never follows a
// handle until the registry has found it, and it holds a lease for as long as it uses the
// object; destroying an object first withdraws it from the registry, so no new lease can be
// taken, then waits until the last lease on it has been returned.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "common/handle_registry.h"
#include "usb/report_ring.h"

class USBDevice;

namespace norvek {

// Device handles: on a 32-bit build the low 32 bits of a handle name the object.
// Each slot holds its device's report ring, which a poll takes from without a lease.
extern HandleRegistry<USBDevice, ReportRing> usbDevices;

using DeviceLease = HandleRegistry<USBDevice, ReportRing>::Lease;

// The constructor's last step. `*ring` is set to the slot's report ring, the lock-free part of
// the object's input report queue.
void registerUSBDevice(USBDevice* device, ReportRing** ring);
void unregisterUSBDevice(USBDevice* device);     // the destructor's part
std::vector<USBDevice*> registeredUSBDevices();  // in order of creation

// A lease on the object at `candidate`, or an empty lease when no live object is there (or it
// is being destroyed). The candidate is compared, never followed.
DeviceLease leaseUSBDevice(const void* candidate);

// Withdraws the object from new leases and waits until every lease on it has been returned.
// Returns the object for the caller to close and delete, or null when it was not registered
// (or another thread is already destroying it).
USBDevice* withdrawUSBDevice(const void* candidate);

}  // namespace norvek
