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

// The polling frame: like the handle frame, but when the object that `handle` names has no
// report queued it gives `none` at once, with no lease and without touching the object.
// Otherwise work(USBDevice&) takes the report; a stale handle gives `none` too, with its line.
template <typename Result, typename Work>
Result inPollFrame(jlong handle, Result none, Work&& work) noexcept {
    try {
        bool idle;
        DeviceLease lease = usbDevices.leaseUnlessIdle(handle, idle);
        if (idle) return none;
        if (!lease) {
            logStaleHandle(nullptr, handle);
            return none;
        }
        return std::forward<Work>(work)(*lease);
    } catch (...) {
        return none;
    }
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
