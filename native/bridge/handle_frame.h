// The frame every native that takes a native instance handle runs in.
//
// A handle is the address of a USBDevice, widened to a Java long with its sign (on a 32-bit
// build an object above 2 GiB gives a negative long). The frame looks the address up in the
// registry without following it; a handle that names no live object is refused with the
// native's stale-handle line and its failure value. A found object is leased for the length of
// the native, so that a concurrent destroy waits for it. The polling native has a frame of its
// own that answers an empty queue from the registry alone.
#pragma once

#include <jni.h>

#include <cstdint>
#include <utility>

#include "log/log.h"
#include "usb/usb_device.h"
#include "usb/usb_device_registry.h"

namespace norvek {

inline jlong handleFromDevice(const USBDevice* device) { return handleFromAddress(device); }

inline const void* deviceAddressFromHandle(jlong handle) {
    return reinterpret_cast<const void*>(addressFromHandle(handle));
}

// The six firmware-update natives name themselves in their stale-handle line; the others share
// one line (name == nullptr).
inline void logStaleHandle(const char* name, jlong handle) {
    if (name == nullptr) {
        log(LOG_DEBUG, "NORVEK: USBDevice* doesn't exist for nativeInstanceHandle %d",
            handleForLog(handle));
    } else {
        log(LOG_DEBUG,
            "NORVEK: Java_marbeloquint_orvo_connections_usb_NativeUSB_%s.  USBDevice* doesn't "
            "exist for nativeInstanceHandle %d",
            name, handleForLog(handle));
    }
}

// Runs work(USBDevice&) on the object that `handle` names, or returns `failure`. Nothing thrown
// inside (only memory exhaustion can throw here) reaches the VM: it gives `failure` too.
template <typename Result, typename Work>
Result inHandleFrame(jlong handle, const char* name, Result failure, Work&& work) noexcept {
    try {
        DeviceLease lease = usbDevices.lease(handle);
        if (!lease) {
            logStaleHandle(name, handle);
            return failure;
        }
        return std::forward<Work>(work)(*lease);
    } catch (...) {
        return failure;
    }
}

// What the polling frame leaves to a lease: reports behind a full ring, a ring being reshaped,
// and handles that name no object that can be leased (refused here with their line).
[[gnu::noinline]] inline int pollLeased(jlong handle, char* out) noexcept {
    // The queue behind the ring takes its mutex: whatever that throws is no report, never an
    // exception into the JVM (as in every other frame).
    try {
        DeviceLease lease = usbDevices.lease(handle);
        if (!lease) {
            logStaleHandle(nullptr, handle);
            return 0;
        }
        return lease->read_Device(out, USBDevice::MAX_REPORT_LENGTH, 1);
    } catch (...) {
        return 0;
    }
}

// The polling frame's work once a report may be queued: out of line, so that an empty poll
// does not set up the report buffer.
template <typename Result, typename Holds, typename Taken>
[[gnu::noinline]] Result takeInPollFrame(jlong handle, ReportRing& ring, Holds holds, Result none,
                                         const Taken& taken) noexcept {
    char report[USBDevice::MAX_REPORT_LENGTH];
    int received = ring.poll(report, holds);
    if (received == ReportRing::ASK_QUEUE) received = pollLeased(handle, report);
    return received > 0 ? taken(report, received) : none;
}

// The same for a handle that the registry's lookup did not find.
template <typename Result, typename Taken>
[[gnu::noinline]] Result refuseInPollFrame(jlong handle, Result none, const Taken& taken) noexcept {
    char report[USBDevice::MAX_REPORT_LENGTH];
    const int received = pollLeased(handle, report);
    return received > 0 ? taken(report, received) : none;
}

// The polling frame: takes the oldest input report of the object that `handle` names and
// returns taken(bytes, length), or `none` when none is queued. The report ring in the object's
// registry slot answers without a lease and without touching the object: an empty queue costs a
// few loads of that slot's line, a report one compare-and-swap. A destroy does not wait for such
// a poll, and need not: the swap is the poll's last step on the object and its only effect, and
// it fails once the destroy has begun emptying the queue (report_ring.h). What the ring cannot
// answer goes to the queue under a lease; a stale handle gives `none` with its line.
template <typename Result, typename Taken>
[[gnu::always_inline]] inline Result inPollFrame(jlong handle, Result none,
                                                 const Taken& taken) noexcept {
    return usbDevices.unleased(
        handle,
        [&](ReportRing& ring, const auto& holds) {
            if (ring.empty() && holds()) return none;
            return takeInPollFrame(handle, ring, holds, none, taken);
        },
        [&] { return refuseInPollFrame(handle, none, taken); });
}

// Byte arrays for Java: a new array holding `length` bytes, or null (with the VM's error
// pending) when it cannot be made.
inline jbyteArray newByteArray(JNIEnv* env, const char* bytes, int length) {
    jbyteArray array = env->NewByteArray(length);
    if (array == nullptr) return nullptr;
    env->SetByteArrayRegion(array, 0, length, reinterpret_cast<const jbyte*>(bytes));
    return array;
}

}  // namespace norvek
