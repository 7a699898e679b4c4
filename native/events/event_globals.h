// What the subscription, both event threads and the SIGRTMIN handler share for the life of the
// process: the Java names they call and the three process-wide globals. What belongs to one
// subscription (the class reference, the method, the watched directory) lives in its generation
// of the Subscription object (subscription.h).
#pragma once

#include <jni.h>

#include <atomic>
#include <cstdint>
#include <ctime>

namespace norvek::events {

constexpr const char* JAVA_CLASS_NAME = "marbeloquint/orvo/DeviceDiscoveryService";
constexpr const char* HOT_PLUG_METHOD = "handleUSBHotPlugEvent";
constexpr const char* DISPLAY_METHOD = "handleDisplayChangedEvent";
constexpr const char* VOID_SIGNATURE = "()V";

}  // namespace norvek::events

// Non-null while a subscription is in force. Written by the subscription and the unsubscription
// under the Subscription lock; read without it by the display thread. Each event thread stops on
// its own flag, not on this pointer, so that a subscription made again from inside a Java call
// cannot revive the threads of the one before.
extern std::atomic<JavaVM*> g_pjavaVM;
// Directory-change signals since the last delivery; the handler adds, the hot-plug thread clears.
// Kept across subscriptions.
extern std::atomic<int32_t> g_USB_Signal;
// Wall-clock seconds of the subscription, later of the end of the last delivery.
extern std::atomic<time_t> g_time_t;

static_assert(std::atomic<int32_t>::is_always_lock_free, "the signal count must be lock-free");
static_assert(std::atomic<long>::is_always_lock_free, "the handler's records must be lock-free");
