// The display thread: tells DeviceDiscoveryService.handleDisplayChangedEvent() when the default
// screen changes size. One DisplayThread object per subscription; the subscription starts it and
// the unsubscription stops it.
#pragma once

#include <pthread.h>

#include <atomic>

// Entry of the display thread; the argument is the DisplayThread that started it.
void* startDisplayChangedEventThread(void* argument);

namespace norvek::events {

class DisplayThread final {
public:
    DisplayThread() = default;
    DisplayThread(const DisplayThread&) = delete;
    DisplayThread& operator=(const DisplayThread&) = delete;

    // Starts the thread; false when it could not be started (nothing is left running then).
    bool start();
    // Asks the thread to end: from this call on it delivers nothing to Java, and it ends soon.
    // Callable from any thread, the display thread itself included; never blocks.
    void requestStop();
    // Waits for the end of a thread asked to stop; nothing when none was started. Not to be
    // called from the display thread itself.
    void join();

    bool isCurrentThread() const;
    // True once requestStop was called: the thread's own stop condition, read before every
    // delivery (beside the subscription's VM pointer).
    bool stopRequested() const { return m_stop_requested.load(); }

private:
    friend void* ::startDisplayChangedEventThread(void* argument);

    pthread_t m_thread{};
    bool m_started = false;
    std::atomic<bool> m_stop_requested{false};
    void* m_quit_request = nullptr;
};

}  // namespace norvek::events
