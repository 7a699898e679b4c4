// Natives of NativeUSB that create, connect and destroy native instances and read what they know.
#include <jni.h>

#include "bridge/handle_frame.h"
#include "bridge/instance_operations.h"
#include "bridge/jni_strings.h"

using norvek::inHandleFrame;

extern "C" {

// Runs outside the handle frame, as there is no handle to look up yet. Java owns the new object
// from here on and must hand the handle back to destroyNativeUsbInstance to free it.
JNIEXPORT jlong JNICALL
Java_marbeloquint_orvo_connections_usb_NativeUSB_createNativeUsbInstance(JNIEnv*, jobject) {
    return norvek::createInstance();
}

JNIEXPORT void JNICALL Java_marbeloquint_orvo_connections_usb_NativeUSB_destroyNativeUsbInstance(
    JNIEnv*, jobject, jlong handle) {
    // Must not be wrapped in inHandleFrame: the frame's lease would belong to this very thread,
    // and the withdrawal waits until every lease is returned, so it would wait for itself forever.
    norvek::destroyInstance(handle);
}

JNIEXPORT jboolean JNICALL Java_marbeloquint_orvo_connections_usb_NativeUSB_connectNativeUsb(
    JNIEnv* env, jobject, jlong handle, jstring key) {
    // The key is copied before connectInstance enters its frame, so that frame's catch does not
    // cover the copy and this one has to.
    try {
        return norvek::connectInstance(handle, norvek::copyJavaString(env, key)) ? JNI_TRUE
                                                                                 : JNI_FALSE;
    } catch (...) {  // memory exhaustion while copying the key
        return JNI_FALSE;
    }
}

JNIEXPORT jint JNICALL
Java_marbeloquint_orvo_connections_usb_NativeUSB_getNativeUsbxMax(JNIEnv*, jobject, jlong handle) {
    // Gives the same value as readMaxX, so a change to one belongs in both. A stale handle gives
    // 0.
    return inHandleFrame(handle, nullptr, 0, [](USBDevice& d) { return d.GetMaxX(); });
}

JNIEXPORT jint JNICALL Java_marbeloquint_orvo_connections_usb_NativeUSB_readMaxX(JNIEnv*, jobject,
                                                                                 jlong handle) {
    return inHandleFrame(handle, nullptr, 0, [](USBDevice& d) { return d.GetMaxX(); });
}

JNIEXPORT jint JNICALL Java_marbeloquint_orvo_connections_usb_NativeUSB_readMaxY(JNIEnv*, jobject,
                                                                                 jlong handle) {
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

JNIEXPORT jstring JNICALL Java_marbeloquint_orvo_connections_usb_NativeUSB_getNativeUsbProductName(
    JNIEnv* env, jobject, jlong handle) {
    // The cast sets the frame's Result type to jstring; a bare nullptr would deduce a type that
    // cannot hold the string. The Java string is made while the lease is held, so a concurrent
    // destroy cannot free the device before its text is copied.
    return inHandleFrame(handle, nullptr, jstring(nullptr), [env](USBDevice& d) {
        return env->NewStringUTF(d.GetProductName().c_str());
    });
}

JNIEXPORT jstring JNICALL Java_marbeloquint_orvo_connections_usb_NativeUSB_getNativeUsbSerialNumber(
    JNIEnv* env, jobject, jlong handle) {
    return inHandleFrame(handle, nullptr, jstring(nullptr), [env](USBDevice& d) {
        // Empty text gives an empty Java string, while null means a stale handle or no memory.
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
