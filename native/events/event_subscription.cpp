// The natives subscribeUSBChangeEvents and unsubscribeUSBChangeEvents of NativeUSB: the start-up
// and shut-down point of the event threads, the system log and libusb's default context.
#include <jni.h>

#include "events/subscription.h"

extern "C" {

JNIEXPORT void JNICALL
Java_marbeloquint_orvo_connections_usb_NativeUSB_subscribeUSBChangeEvents(JNIEnv* env, jclass) {
    norvek::events::Subscription::instance().subscribe(env);
}

JNIEXPORT void JNICALL
Java_marbeloquint_orvo_connections_usb_NativeUSB_unsubscribeUSBChangeEvents(JNIEnv* env, jclass) {
    norvek::events::Subscription::instance().unsubscribe(env);
}

}  // extern "C"
