// Natives of NativeUSB that send output reports and drive the firmware-update mode.
#include <jni.h>

#include <cstring>
#include <vector>

#include "bridge/handle_frame.h"
#include "usb/usb_requests.h"

using norvek::inHandleFrame;

namespace {

// Copies the low 8 bits of the array's first elements into `bytes` (count bytes, already
// zeroed); elements the array does not have stay zero. False for a null array or when the VM
// cannot hand out the elements. The Java array is not changed.
bool copyLowBytes(JNIEnv* env, jcharArray array, char* bytes, int count) {
    if (array == nullptr) return false;
    const jsize available = env->GetArrayLength(array);
    // Comes after the null check, so a null array fails even when nothing is to be copied, while
    // an empty block succeeds without asking the VM for elements.
    if (count == 0) return true;
    jchar* elements = env->GetCharArrayElements(array, nullptr);
    if (elements == nullptr) return false;
    // With 10 elements and a count of 64, n is 10 and bytes 10 to 63 keep their zeros; with 100
    // elements only the first 64 are read.
    const int n = available < count ? available : count;
    // Each Java char carries one byte: 0x01FF is sent as 0xFF.
    for (int i = 0; i < n; ++i) bytes[i] = static_cast<char>(elements[i] & 0xFF);
    // JNI_ABORT frees the VM's copy, if it made one, without writing it back.
    env->ReleaseCharArrayElements(array, elements, JNI_ABORT);
    return true;
}

// Selects the route of a report. Command and FirmwareCommand take the same call and differ only in
// the timeout.
enum class Write { Command, FirmwareCommand, ControlTransfer };

// The lease covers both the copy and the transfer, so a concurrent destroy waits until the write
// has returned.
jboolean writeReport(JNIEnv* env, jlong handle, jcharArray report, Write how) {
    // JNI_FALSE is a plain integer macro. The casts make the failure value and each return of the
    // lambda a jboolean, which its return type deduction needs.
    return inHandleFrame(handle, nullptr, jboolean(JNI_FALSE), [&](USBDevice& d) {
        char buffer[USBDevice::MAX_REPORT_LENGTH] = {};
        // The device's report length decides how much is sent, not the Java array's: shorter
        // arrays go out padded with zeros. It must not exceed MAX_REPORT_LENGTH, the size of the
        // buffer.
        const int length = d.GetReportLength();
        if (!copyLowBytes(env, report, buffer, length)) return jboolean(JNI_FALSE);
        bool written = false;
        switch (how) {
            case Write::Command:
                written = d.write_Device(buffer, length, norvek::COMMAND_TIMEOUT_MS);
                break;
            case Write::FirmwareCommand:
                written = d.write_Device(buffer, length, norvek::FIRMWARE_COMMAND_TIMEOUT_MS);
                break;
            case Write::ControlTransfer: written = d.writeToControlTransfer(buffer, length); break;
        }
        return written ? jboolean(JNI_TRUE) : jboolean(JNI_FALSE);
    });
}

jboolean toJava(bool b) { return b ? JNI_TRUE : JNI_FALSE; }

}  // namespace

extern "C" {

JNIEXPORT jboolean JNICALL Java_marbeloquint_orvo_connections_usb_NativeUSB_writeCommand(
    JNIEnv* env, jobject, jlong handle, jcharArray report) {
    return writeReport(env, handle, report, Write::Command);
}

JNIEXPORT jboolean JNICALL Java_marbeloquint_orvo_connections_usb_NativeUSB_writeFirmwareCommand(
    JNIEnv* env, jobject, jlong handle, jcharArray report) {
    return writeReport(env, handle, report, Write::FirmwareCommand);
}

JNIEXPORT jboolean JNICALL Java_marbeloquint_orvo_connections_usb_NativeUSB_writeToControlTransfer(
    JNIEnv* env, jobject, jlong handle, jcharArray report) {
    return writeReport(env, handle, report, Write::ControlTransfer);
}

JNIEXPORT jboolean JNICALL
Java_marbeloquint_orvo_connections_usb_NativeUSB_dfuDetach(JNIEnv*, jobject, jlong handle) {
    // The name serves only the stale-handle line and has to match the end of this function's name.
    return inHandleFrame(handle, "dfuDetach", jboolean(JNI_FALSE),
                         [](USBDevice& d) { return toJava(d.dfuDetach()); });
}

JNIEXPORT jboolean JNICALL
Java_marbeloquint_orvo_connections_usb_NativeUSB_dfuClearStatus(JNIEnv*, jobject, jlong handle) {
    return inHandleFrame(handle, "dfuClearStatus", jboolean(JNI_FALSE),
                         [](USBDevice& d) { return toJava(d.dfuClearStatus()); });
}

JNIEXPORT jboolean JNICALL Java_marbeloquint_orvo_connections_usb_NativeUSB_dfuAbort(JNIEnv*,
                                                                                     jobject,
                                                                                     jlong handle) {
    return inHandleFrame(handle, "dfuAbort", jboolean(JNI_FALSE),
                         [](USBDevice& d) { return toJava(d.dfuAbort()); });
}

JNIEXPORT jboolean JNICALL Java_marbeloquint_orvo_connections_usb_NativeUSB_dfuDownload(
    JNIEnv* env, jobject, jlong handle, jint block, jcharArray data, jint length) {
    return inHandleFrame(handle, "dfuDownload", jboolean(JNI_FALSE), [&](USBDevice& d) {
        // A block is at most 65535 bytes (its length travels in 16 bits) and no longer than
        // the array that holds it.
        if (data == nullptr || length < 0 || length > 65535 || length > env->GetArrayLength(data))
            return jboolean(JNI_FALSE);
        // The length is known not to be negative here, so the cast cannot turn it into a huge
        // size. If the allocation throws, the frame returns JNI_FALSE.
        std::vector<char> block_bytes(static_cast<size_t>(length), 0);
        // Unlike a report, a block is never padded, since the array was checked to hold at least
        // length elements. A length of 0 passes too and reaches dfuDownload; in the DFU protocol
        // such a download ends the transfer.
        if (!copyLowBytes(env, data, block_bytes.data(), length)) return jboolean(JNI_FALSE);
        return toJava(d.dfuDownload(block, block_bytes.data(), length));
    });
}

JNIEXPORT jbyteArray JNICALL
Java_marbeloquint_orvo_connections_usb_NativeUSB_dfuGetStatus(JNIEnv* env, jobject, jlong handle) {
    // Logged before the lookup, so this line appears for a stale handle as well.
    norvek::log(LOG_DEBUG,
                "NORVEK: Java_marbeloquint_orvo_connections_usb_NativeUSB_dfuGetStatus.");
    return inHandleFrame(handle, "dfuGetStatus", jbyteArray(nullptr), [env](USBDevice& d) {
        char status[6] = {};
        // A DFU status reply is exactly six bytes; any other result gives null, so Java never sees
        // a partly filled status.
        if (d.dfuGetStatus(status) != 6) return jbyteArray(nullptr);
        return norvek::newByteArray(env, status, 6);
    });
}

JNIEXPORT jbyteArray JNICALL
Java_marbeloquint_orvo_connections_usb_NativeUSB_dfuGetState(JNIEnv* env, jobject, jlong handle) {
    return inHandleFrame(handle, "dfuGetState", jbyteArray(nullptr), [env](USBDevice& d) {
        char state = 0;
        // The state comes back as a one-byte array rather than a number, so that null can mean
        // failure while 0 remains a valid state.
        if (d.dfuGetState(&state) != 1) return jbyteArray(nullptr);
        return norvek::newByteArray(env, &state, 1);
    });
}

}  // extern "C"
