// Natives of NativeUSB that list devices and look up IDs by key; they take no instance handle.
#include <jni.h>

#include "usb/device_discovery.h"
#include "bridge/jni_strings.h"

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
    try {
        auto text = norvek::copyJavaString(env, key);
        return text ? norvek::getVid(*text) : 0;
    } catch (...) {
        return 0;
    }
}

JNIEXPORT jint JNICALL Java_marbeloquint_orvo_connections_usb_NativeUSB_getNativeUsbPidDirect(
    JNIEnv* env, jobject, jstring key) {
    try {
        auto text = norvek::copyJavaString(env, key);
        return text ? norvek::getPid(*text) : 0;
    } catch (...) {
        return 0;
    }
}

}  // extern "C"
