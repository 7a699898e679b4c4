// The native of NativeUSB that polls an instance for its input reports.
#include <jni.h>

#include "bridge/handle_frame.h"
#include "bridge/jni_strings.h"

namespace {

// Out of line, so that an empty poll does not set up the report buffer's stack frame.
[[gnu::noinline]] jbyteArray takeReport(JNIEnv* env, USBDevice& device) {
    char report[USBDevice::MAX_REPORT_LENGTH];
    const int received = device.read_Device(report, sizeof report, 1);
    return received > 0 ? norvek::newByteArray(env, report, received) : nullptr;
}

}  // namespace

extern "C" {

// The polling path: never waits, allocates only the array it returns, and on an empty queue
// takes no lock and no lease.
JNIEXPORT jbyteArray JNICALL Java_marbeloquint_orvo_connections_usb_NativeUSB_readNativeUsbState(
    JNIEnv* env, jobject, jlong handle) {
    return norvek::inPollFrame(handle, jbyteArray(nullptr),
                               [env](USBDevice& d) { return takeReport(env, d); });
}

}  // extern "C"
