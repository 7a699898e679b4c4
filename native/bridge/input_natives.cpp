// Natives of NativeUSB that connect an instance to a device and poll its input reports.
#include <jni.h>

#include <cstring>

#include "bridge/handle_frame.h"
#include "bridge/jni_strings.h"

using norvek::inHandleFrame;

extern "C" {

JNIEXPORT jboolean JNICALL
Java_marbeloquint_orvo_connections_usb_NativeUSB_connectNativeUsb(JNIEnv* env, jobject,
                                                                  jlong handle, jstring key) {
    return inHandleFrame(handle, nullptr, jboolean(JNI_FALSE), [env, key](USBDevice& d) {
        auto text = norvek::copyJavaString(env, key);
        if (!text) return jboolean(JNI_FALSE);
        return d.open_Device(*text) ? jboolean(JNI_TRUE) : jboolean(JNI_FALSE);
    });
}

// The polling path: never waits, and allocates only the array it returns.
JNIEXPORT jbyteArray JNICALL
Java_marbeloquint_orvo_connections_usb_NativeUSB_readNativeUsbState(JNIEnv* env, jobject,
                                                                    jlong handle) {
    return inHandleFrame(handle, nullptr, jbyteArray(nullptr), [env](USBDevice& d) {
        char report[USBDevice::MAX_REPORT_LENGTH];
        const int length = d.GetReportLength();
        const int received = d.read_Device(report, length, 1);
        if (received <= 0) return jbyteArray(nullptr);
        return norvek::newByteArray(env, report, received);
    });
}

}  // extern "C"
