// The subscription to hot-plug and display change notification: the state that
// subscribeUSBChangeEvents makes and unsubscribeUSBChangeEvents ends, in one object with one lock.
//
// Each subscription is a generation: its class reference (g_javaClass), method ID (g_javaMethod),
// watched directory (g_USB_FileDir), libusb default context and its two event threads. The
// process-wide globals g_pjavaVM, g_USB_Signal and g_time_t are in event_globals.h: the
// Subscription writes g_pjavaVM (under its lock) and g_time_t at each subscription; the handler
// and the hot-plug threads write g_USB_Signal, the hot-plug threads g_time_t after each call.
//
// Rules of the lock (m_mutex):
// - It guards the generation in force and the list of generations being ended, and everything
//   in them except what their threads read while they run (fixed before the threads start).
// - It is never held while a thread is joined or Java is called. An unsubscription marks the
//   generation as ending under it (stop requests, watch closed, log closed, default context
//   ended), releases it, joins the generation's threads, and takes it again to release what the
//   threads used (the global class reference, the threads' descriptors).
// - A call that comes from one of the library's own event threads (inside handleUSBHotPlugEvent
//   or handleDisplayChangedEvent; the threads mark themselves, event_thread_mark.h) never waits
//   for an event thread: it does its marking and returns. A generation it ended is joined and
//   released by a releaser thread of its own as soon as its threads have ended.
// - Any other subscribe or unsubscribe first waits until every generation being ended has been
//   joined and released, so that a new subscription never runs beside its predecessor's threads
//   and an unsubscription leaves no event thread behind.
// - The subscription looks up DeviceDiscoveryService without the lock: the lookup may run the
//   class's static initialiser, Java code that may call the natives again. Meanwhile the
//   subscription is under way (m_subscribing): a further subscription returns at once; an
//   unsubscription from the subscribing thread itself or from an event thread is carried out
//   when the subscription is complete, one from any other thread waits for that.
// - It may be taken while a hot-plug thread holds the delivery lock (a Java handler that calls
//   the natives), never the other way round.
#pragma once

#include <jni.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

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

    void endCurrent();
    void finishEnded(JNIEnv* env, std::unique_lock<std::mutex>& lock);
    void releaseWhenEnded(Generation* g);
    static void* releaseGeneration(void* generation);
    void joinAndRelease(Generation* g);
    void release(JNIEnv* env, Generation* g);

    std::mutex m_mutex;
    // Notified each time a generation being ended has been joined and released.
    std::condition_variable m_finished;
    std::unique_ptr<Generation> m_current;
    std::vector<std::unique_ptr<Generation>> m_ending;
    // Between the start of a subscription and its end (its class lookup runs without the lock).
    bool m_subscribing = false;
    // An unsubscription came while the subscription was under way and could not wait for it.
    bool m_unsubscribe_when_subscribed = false;
};

}  // namespace norvek::events
