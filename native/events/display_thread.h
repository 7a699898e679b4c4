// The display thread: tells DeviceDiscoveryService.handleDisplayChangedEvent() when the default
// screen changes size. One DisplayThread object per subscription; the subscription starts it and
// the unsubscription stops it.
//
// The thread follows one display source (display_source.h: the X server of DISPLAY, or a Wayland
// compositor) over a connection of its own: every failure stays with that connection, so a
// display that goes away ends nothing but the connection, and no toolkit meets the one that the
// Java side may load. The thread makes the attempts, waits between them, logs, and calls Java.
#pragma once

#include <pthread.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "events/java_gate.h"
#include "events/stop_request.h"

// Entry of the display thread; the argument is the DisplayThread that started it.
void* startDisplayChangedEventThread(void* argument);

namespace norvek::events {

class DisplayThread final : public StopRequest {
public:
    DisplayThread() = default;
    ~DisplayThread();
    DisplayThread(const DisplayThread&) = delete;
    DisplayThread& operator=(const DisplayThread&) = delete;

    // Starts the thread, once per object; the thread holds keepAlive (what owns this object)
    // until it ends. False when it could not be started (nothing is left running then) or was
    // started before.
    bool start(std::shared_ptr<void> keepAlive);
    // Asks the thread to end: from this call on it begins no call into Java (java_gate.h), and
    // it ends soon. Callable from any thread, the display thread itself included; never blocks.
    void requestStop();
    // After requestStop: waits for the thread to end and joins it, unless it is inside the JVM;
    // then it is detached, and ends by itself once out of Java. Nothing when none was started.
    // Callable from any thread, the display thread itself included, once.
    void joinUnlessInJava();

    // True once requestStop was called: the thread's own stop condition, read before every
    // delivery (beside the subscription's VM pointer).
    bool stopRequested() const override { return m_stop_requested.load(); }
    int wakeFd() const override { return m_wake_fd; }
    // The way the thread's deliveries into Java go; closed by requestStop.
    JavaGate& gate() const { return m_gate; }

    // For the display thread: the socket of the connection it is making (a descriptor of the
    // thread's own, closed by forgetSocket), which requestStop shuts down for reading so that
    // every wait of XCB on it ends. shareSocket shuts it down at once when the stop came first;
    // false when no descriptor was left for the copy.
    bool shareSocket(int fd) override;
    void forgetSocket() override;

private:
    friend void* ::startDisplayChangedEventThread(void* argument);

    pthread_t m_thread{};
    bool m_started = false;              // written by start() alone
    bool m_let_go = false;               // joined or detached; the unsubscribing thread's
    std::shared_ptr<void> m_keep_alive;  // the thread's own
    // Mutable: the thread delivers through const views of this object.
    mutable JavaGate m_gate{CallKind::display};
    std::atomic<bool> m_stop_requested{false};
    std::mutex m_socket_mutex;
    int m_socket = -1;  // under m_socket_mutex
    // An eventfd that requestStop makes readable; the thread waits on it beside the X
    // connection, so a stop ends any wait at once.
    int m_wake_fd = -1;
};

}  // namespace norvek::events
