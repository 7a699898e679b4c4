// Reference points for the Java benchmarks: the cost of a bare native call shaped like the
// polling native, and the rate at which plain synchronous libusb transfers get reports out of a
// virtual device (the emulator's own ceiling).
#include <jni.h>
#include <libusb.h>

#include <chrono>

extern "C" {

// Same shape as readNativeUsbState on an empty queue: takes a long, returns no array.
JNIEXPORT jbyteArray JNICALL Java_norvek_testrig_Floor_emptyPoll(JNIEnv*, jclass, jlong) {
    return nullptr;
}

// Same shape with a report: a new 8-byte array filled from a native buffer.
JNIEXPORT jbyteArray JNICALL Java_norvek_testrig_Floor_reportPoll(JNIEnv* env, jclass, jlong) {
    static const jbyte report[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    jbyteArray array = env->NewByteArray(8);
    if (array != nullptr) env->SetByteArrayRegion(array, 0, 8, report);
    return array;
}

// Opens the device at bus/address on a private context, claims interface 0 and receives
// `count` interrupt IN reports of up to `length` bytes in a plain loop. Returns the elapsed
// nanoseconds, or -1 when the device cannot be opened or a transfer fails.
JNIEXPORT jlong JNICALL Java_norvek_testrig_Floor_bareInterruptLoop(JNIEnv*, jclass, jint bus,
                                                                    jint address, jint count,
                                                                    jint length) {
    libusb_context* ctx = nullptr;
    if (libusb_init(&ctx) != 0) return -1;
    libusb_device_handle* handle = nullptr;
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &list);
    for (ssize_t i = 0; i < n && handle == nullptr; ++i) {
        if (libusb_get_bus_number(list[i]) == bus && libusb_get_device_address(list[i]) == address)
            libusb_open(list[i], &handle);
    }
    if (n >= 0) libusb_free_device_list(list, 1);
    jlong elapsed = -1;
    if (handle != nullptr && libusb_claim_interface(handle, 0) == 0) {
        unsigned char buffer[1024];
        const auto start = std::chrono::steady_clock::now();
        int received = 0;
        bool ok = true;
        for (int i = 0; i < count && ok; ++i) {
            ok = libusb_interrupt_transfer(handle, 0x81, buffer, length, &received, 2000) == 0;
        }
        if (ok) {
            elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
        }
        libusb_release_interface(handle, 0);
    }
    if (handle != nullptr) libusb_close(handle);
    libusb_exit(ctx);
    return elapsed;
}

}  // extern "C"
