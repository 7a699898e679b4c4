// Natives of NativeUSB that create and destroy native instances and read what they know.
#include <jni.h>

#include <new>

#include "bridge/handle_frame.h"

using norvek::inHandleFrame;

extern "C" {

JNIEXPORT jlong JNICALL
Java_marbeloquint_orvo_connections_usb_NativeUSB_createNativeUsbInstance(JNIEnv*, jobject) {
    // Without memory the handle is 0, which every native refuses as stale.
    return norvek::handleFromDevice(new (std::nothrow) USBDevice);
}

JNIEXPORT void JNICALL
Java_marbeloquint_orvo_connections_usb_NativeUSB_destroyNativeUsbInstance(JNIEnv*, jobject,
                                                                          jlong handle) {
    // Withdrawn first, so that no native starts on it any more, and once the natives still
    // running on it have returned: closed (which ends its reader) and deleted.
    USBDevice* device = norvek::withdrawUSBDevice(norvek::deviceAddressFromHandle(handle));
    if (device == nullptr) {
        norvek::logStaleHandle(nullptr, handle);
        return;
    }
    device->close_Device();
    delete device;
}

JNIEXPORT jint JNICALL
Java_marbeloquint_orvo_connections_usb_NativeUSB_getNativeUsbxMax(JNIEnv*, jobject, jlong handle) {
    return inHandleFrame(handle, nullptr, 0, [](USBDevice& d) { return d.GetMaxX(); });
}

JNIEXPORT jint JNICALL
Java_marbeloquint_orvo_connections_usb_NativeUSB_readMaxX(JNIEnv*, jobject, jlong handle) {
    return inHandleFrame(handle, nullptr, 0, [](USBDevice& d) { return d.GetMaxX(); });
}

JNIEXPORT jint JNICALL
Java_marbeloquint_orvo_connections_usb_NativeUSB_readMaxY(JNIEnv*, jobject, jlong handle) {
    return inHandleFrame(handle, nullptr, 0, [](USBDevice& d) { return d.GetMaxY(); });
}

JNIEXPORT jint JNICALL
Java_marbeloquint_orvo_connections_usb_NativeUSB_getNativeUsbVid(JNIEnv*, jobject, jlong handle) {
    return inHandleFrame(handle, nullptr, 0, [](USBDevice& d) { return d.getVID(); });
}

JNIEXPORT jint JNICALL
Java_marbeloquint_orvo_connections_usb_NativeUSB_getNativeUsbPid(JNIEnv*, jobject, jlong handle) {
    return inHandleFrame(handle, nullptr, 0, [](USBDevice& d) { return d.getPID(); });
}

JNIEXPORT jstring JNICALL
Java_marbeloquint_orvo_connections_usb_NativeUSB_getNativeUsbProductName(JNIEnv* env, jobject,
                                                                         jlong handle) {
    return inHandleFrame(handle, nullptr, jstring(nullptr), [env](USBDevice& d) {
        return env->NewStringUTF(d.GetProductName().c_str());
    });
}

JNIEXPORT jstring JNICALL
Java_marbeloquint_orvo_connections_usb_NativeUSB_getNativeUsbSerialNumber(JNIEnv* env, jobject,
                                                                          jlong handle) {
    return inHandleFrame(handle, nullptr, jstring(nullptr), [env](USBDevice& d) {
        return env->NewStringUTF(d.GetSerialNumber().c_str());
    });
}

JNIEXPORT jstring JNICALL
Java_marbeloquint_orvo_connections_usb_NativeUSB_getNativeUsbFirmwareVersion(JNIEnv* env, jobject,
                                                                             jlong handle) {
    return inHandleFrame(handle, nullptr, jstring(nullptr), [env](USBDevice& d) {
        return env->NewStringUTF(d.GetFirmwareVersion().c_str());
    });
}

}  // extern "C"
