// What the subscription, both event threads and the SIGRTMIN handler share for the life of the
// process: the Java names they call and the three process-wide globals. What belongs to one
// subscription (the class reference, the method, the watched directory) lives in its generation
// of the Subscription object (subscription.h).
#pragma once

#include <jni.h>

#include <time.h>

#include <atomic>
#include <cstdint>

namespace norvek::events {

constexpr const char* JAVA_CLASS_NAME = "marbeloquint/orvo/DeviceDiscoveryService";
constexpr const char* HOT_PLUG_METHOD = "handleUSBHotPlugEvent";
constexpr const char* DISPLAY_METHOD = "handleDisplayChangedEvent";
constexpr const char* VOID_SIGNATURE = "()V";

// The clock of the hot-plug hold-off: monotonic, so that a wall clock set back (a wrong hardware
// clock corrected at boot) or forward neither stops the calls nor lets them come closer together,
// and fine enough that three seconds are three seconds, not anything from two to three.
constexpr clockid_t HOLD_OFF_CLOCK = CLOCK_MONOTONIC;
inline int64_t holdOffClockNow() {
    timespec now{};
    clock_gettime(HOLD_OFF_CLOCK, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace norvek::events

// Non-null while a subscription is in force. Written by the subscription and the unsubscription
// under the Subscription lock; read without it by the display thread. Each event thread stops on
// its own flag, not on this pointer, so that a subscription made again from inside a Java call
// cannot revive the threads of the one before.
extern std::atomic<JavaVM*> g_pjavaVM;
// Directory-change signals since the last delivery; the handler adds, the hot-plug thread clears.
// Kept across subscriptions.
extern std::atomic<int32_t> g_USB_Signal;
// When the subscription was made, later when the last delivery ended: nanoseconds of
// HOLD_OFF_CLOCK.
extern std::atomic<int64_t> g_time_t;

static_assert(std::atomic<int32_t>::is_always_lock_free, "the signal count must be lock-free");
static_assert(std::atomic<long>::is_always_lock_free, "the handler's records must be lock-free");
