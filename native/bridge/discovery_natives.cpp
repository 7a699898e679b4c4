// Natives of NativeUSB that list devices and look up IDs by key; they take no instance handle.
#include <jni.h>

#include "usb/device_discovery.h"
#include "bridge/jni_strings.h"

namespace {

// An ID looked up by the device key Java hands in; 0 for a null key and when memory runs out
// (no C++ exception reaches the VM).
template <typename Lookup>
jint idOfKey(JNIEnv* env, jstring key, Lookup lookup) noexcept {
    try {
        auto text = norvek::copyJavaString(env, key);
        return text ? lookup(*text) : 0;
    } catch (...) {
        return 0;
    }
}

}  // namespace

extern "C" {

JNIEXPORT jstring JNICALL
Java_marbeloquint_orvo_connections_usb_NativeUSB_discoverUSBInputDevices(JNIEnv* env, jobject) {
    try {
        return env->NewStringUTF(norvek::discoverDevices().c_str());
    } catch (...) {  // memory exhaustion: no list rather than a C++ exception in the VM
        return nullptr;
    }
}

JNIEXPORT jint JNICALL Java_marbeloquint_orvo_connections_usb_NativeUSB_getNativeUsbVidDirect(
    JNIEnv* env, jobject, jstring key) {
    return idOfKey(env, key, [](const std::string& k) { return norvek::getVid(k); });
}

JNIEXPORT jint JNICALL Java_marbeloquint_orvo_connections_usb_NativeUSB_getNativeUsbPidDirect(
    JNIEnv* env, jobject, jstring key) {
    return idOfKey(env, key, [](const std::string& k) { return norvek::getPid(k); });
}

}  // extern "C"
