// The subscription to hot-plug and display change notification: the state that
// subscribeUSBChangeEvents makes and unsubscribeUSBChangeEvents ends, in one object with one lock.
//
// Each subscription is a generation: its class reference (g_javaClass), method ID (g_javaMethod),
// watched directory (g_USB_FileDir), libusb default context and its two event threads. The
// process-wide globals g_pjavaVM, g_USB_Signal and g_time_t are in event_globals.h: the
// Subscription writes g_pjavaVM (under its lock) and g_time_t at each subscription; the handler
// and the hot-plug threads write g_USB_Signal, the hot-plug threads g_time_t after each call.
//
// No wait of these calls depends on Java code, which may itself be waiting for the caller (a
// static initialiser, System.exit waiting for a shutdown hook that unsubscribes, a monitor):
// - The lock (m_mutex) guards the generation in force, the count of subscriptions ended (the
//   epoch) and the count of unsubscriptions still waiting for their threads. It is never held
//   while Java is called, a class is looked up or a thread is waited for; the Java-call gates'
//   mutex (java_gate.h) may be taken under it, never the other way round.
// - The subscription looks up DeviceDiscoveryService without the lock, with nothing of its own
//   made yet: the lookup may run the class's static initialiser, Java code that may call the
//   natives again on this thread or wait for another thread that does. Nothing waits for a lookup
//   under way. When the lookup is done, the subscription takes the lock and makes the generation,
//   unless one was made meanwhile (by another call, or by the initialiser; the subscription then
//   stands as it is) or an unsubscription came after this call began (the later call holds).
// - The unsubscription ends the generation in force under the lock (the Java-call gates closed:
//   no call into Java begins from then on; watch closed, log closed, default context ended),
//   lets the lock go and waits for each of its threads that is outside the JVM to end (which it
//   does soon once stopped), never for one that is inside it: that one is detached, ends by
//   itself when its Java call returns (making no further call), and the generation is released
//   by the last of its threads, or by the unsubscription when none is left.
// - A subscription or unsubscription first waits until every other unsubscription has finished
//   waiting for its threads (a bounded wait, by the rule above), so that calls in a row never
//   run beside each other's threads outside the JVM.
#pragma once

#include <jni.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace norvek::events {

class Subscription final {
public:
    // The one subscription of the process, never destroyed (event threads may outlive exit).
    static Subscription& instance();

    void subscribe(JNIEnv* env);
    void unsubscribe(JNIEnv* env);

private:
    struct Generation;

    Subscription();
    ~Subscription();

    std::shared_ptr<Generation> endCurrent();
    void waitForUnsubscriptions(std::unique_lock<std::mutex>& lock);

    std::mutex m_mutex;
    // Notified each time an unsubscription has finished waiting for its threads.
    std::condition_variable m_threads_let_go;
    std::shared_ptr<Generation> m_current;
    // Unsubscriptions so far: a subscription whose lookup began before one of them is not made.
    uint64_t m_epoch = 0;
    // Unsubscriptions that are waiting for their generation's threads, without the lock.
    int m_letting_go = 0;
};

}  // namespace norvek::events
