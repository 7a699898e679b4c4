// The native of NativeUSB that polls an instance for its input reports.
#include <jni.h>

#include "bridge/handle_frame.h"

extern "C" {

// The polling path: never waits, allocates only the array it returns, and takes no lock and no
// lease (handle_frame.h); its only JNI calls are those that make the array.
JNIEXPORT jbyteArray JNICALL Java_marbeloquint_orvo_connections_usb_NativeUSB_readNativeUsbState(
    JNIEnv* env, jobject, jlong handle) {
    return norvek::inPollFrame(handle, jbyteArray(nullptr), [env](const char* report, int length) {
        return norvek::newByteArray(env, report, length);
    });
}

}  // extern "C"
