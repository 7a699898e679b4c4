// State shared by the subscription, the hot-plug thread, the display thread and the SIGRTMIN
// handler. The variables that the event threads or the handler touch while other threads write
// them are atomics; the rest is written by the subscription before the threads exist.
#pragma once

#include <jni.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <ctime>

namespace norvek::events {

constexpr const char* JAVA_CLASS_NAME = "marbeloquint/orvo/DeviceDiscoveryService";
constexpr const char* HOT_PLUG_METHOD = "handleUSBHotPlugEvent";
constexpr const char* DISPLAY_METHOD = "handleDisplayChangedEvent";
constexpr const char* VOID_SIGNATURE = "()V";

}  // namespace norvek::events

// Non-null while a subscription is in force; its clearing is the event threads' stop flag.
extern std::atomic<JavaVM*> g_pjavaVM;
// DeviceDiscoveryService as a global reference (released at unsubscription) and its
// handleUSBHotPlugEvent.
extern jclass g_javaClass;
extern jmethodID g_javaMethod;
// The watched directory, or -1.
extern int g_USB_FileDir;
// Directory-change signals since the last delivery; the handler adds, the hot-plug thread clears.
extern std::atomic<int32_t> g_USB_Signal;
// Wall-clock seconds of the subscription, later of the end of the last delivery.
extern std::atomic<time_t> g_time_t;

static_assert(std::atomic<int32_t>::is_always_lock_free, "the signal count must be lock-free");
static_assert(std::atomic<long>::is_always_lock_free, "the handler's records must be lock-free");
