// The native of NativeUSB that polls an instance for its input reports.
#include <jni.h>

#include "bridge/handle_frame.h"
#include "bridge/instance_operations.h"

extern "C" {

// The polling path: never waits, and allocates only the array it returns.
JNIEXPORT jbyteArray JNICALL
Java_marbeloquint_orvo_connections_usb_NativeUSB_readNativeUsbState(JNIEnv* env, jobject,
                                                                    jlong handle) {
    char report[USBDevice::MAX_REPORT_LENGTH];
    const int received = norvek::pollInstance(handle, report);
    return received > 0 ? norvek::newByteArray(env, report, received) : nullptr;
}

}  // extern "C"
