// The hot-plug thread: sleeps until the directory watch's signal handler or the unsubscription
// wakes it, and calls DeviceDiscoveryService.handleUSBHotPlugEvent() when changes are pending, at
// most once per 3 seconds. One HotPlugThread object per subscription; the subscription starts it
// and the unsubscription stops it.
#pragma once

#include <jni.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "events/java_gate.h"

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
    // directory's change notification. The thread holds keepAlive (what owns this object) until
    // it ends. False when it could not be started.
    bool start(const HotPlugTarget& target, int watchFd, std::shared_ptr<void> keepAlive);
    // Asks the thread to end: from this call on it begins no call into Java (java_gate.h), and
    // it ends soon. Callable from any thread, the hot-plug thread itself included; never blocks.
    void requestStop();
    // After requestStop: waits for the thread to end and joins it, unless it is inside the JVM;
    // then it is detached, and ends by itself once out of Java. Nothing when none was started.
    // Callable from any thread, the hot-plug thread itself included, once.
    void joinUnlessInJava();

private:
    friend void* ::USB_Changed_Thread(void* argument);
    void run();
    void end();
    void waitForWork(int64_t holdOffEnd);

    HotPlugTarget m_target;
    int m_watch_fd = -1;
    // Written by the signal handler and by requestStop; the thread sleeps in poll on it.
    int m_wake_fd = -1;
    // On HOLD_OFF_CLOCK: fires when the hold-off of pending changes ends.
    int m_timer_fd = -1;
    pthread_t m_thread{};
    bool m_started = false;
    bool m_let_go = false;               // joined or detached
    std::shared_ptr<void> m_keep_alive;  // the thread's own
    JavaGate m_gate{CallKind::hot_plug};
    std::atomic<bool> m_stop_requested{false};
    std::atomic<bool> m_running{false};
};

}  // namespace norvek::events
