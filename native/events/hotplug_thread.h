// The hot-plug thread: sleeps until the directory watch's signal handler or the unsubscription
// wakes it, and calls DeviceDiscoveryService.handleUSBHotPlugEvent() when changes are pending, at
// most once per 3 seconds. One HotPlugThread object per subscription; the subscription starts it
// and the unsubscription stops it.
#pragma once

#include <jni.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>

// Entry of the hot-plug thread; the argument is the HotPlugThread that started it.
void* USB_Changed_Thread(void* argument);

namespace norvek::events {

// What one subscription's hot-plug thread calls: the VM it attaches through, the class
// DeviceDiscoveryService (a global reference that outlives the thread) and its
// handleUSBHotPlugEvent (either may be null when the lookup failed: nothing is called then).
struct HotPlugTarget {
    JavaVM* vm = nullptr;
    jclass javaClass = nullptr;
    jmethodID javaMethod = nullptr;
};

class HotPlugThread final {
public:
    HotPlugThread() = default;
    ~HotPlugThread();
    HotPlugThread(const HotPlugThread&) = delete;
    HotPlugThread& operator=(const HotPlugThread&) = delete;

    // Starts the thread and returns once it runs and the watched directory (watchFd; none when
    // negative) signals it alone: the thread directs the signal at itself and then arms the
    // directory's change notification. False when it could not be started.
    bool start(const HotPlugTarget& target, int watchFd);
    // Asks the thread to end: it delivers nothing more after a delivery under way and ends soon.
    // Callable from any thread, the hot-plug thread itself included; never blocks.
    void requestStop();
    // Waits for the end of a thread asked to stop; nothing when none was started. Not to be
    // called from the hot-plug thread itself.
    void join();

private:
    friend void* ::USB_Changed_Thread(void* argument);
    void run();
    void waitForWork(int64_t holdOffEnd);

    HotPlugTarget m_target;
    int m_watch_fd = -1;
    // Written by the signal handler and by requestStop; the thread sleeps in poll on it.
    int m_wake_fd = -1;
    // On HOLD_OFF_CLOCK: fires when the hold-off of pending changes ends.
    int m_timer_fd = -1;
    pthread_t m_thread{};
    bool m_started = false;
    bool m_joined = false;
    std::atomic<bool> m_stop_requested{false};
    std::atomic<bool> m_running{false};
};

}  // namespace norvek::events
