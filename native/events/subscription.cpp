#include "events/subscription.h"

#include <fcntl.h>
#include <libusb.h>
#include <pthread.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "common/full_sleep.h"
#include "events/display_thread.h"
#include "events/event_globals.h"
#include "events/event_thread_mark.h"
#include "events/hotplug_signal.h"
#include "events/hotplug_thread.h"
#include "events/java_attachment.h"
#include "events/udev_database.h"
#include "events/watch_signal.h"
#include "log/log.h"

std::atomic<JavaVM*> g_pjavaVM{nullptr};
std::atomic<int32_t> g_USB_Signal{0};
std::atomic<int64_t> g_time_t{0};

namespace norvek::events {
namespace {

constexpr std::chrono::microseconds UNSUBSCRIBE_PAUSE{5000};

// True on the thread that is between the start and the end of a subscription, that is while
// it looks up DeviceDiscoveryService, whose static initialiser may call the natives again.
thread_local bool t_subscribing = false;

// Opens the udev database directory and installs the signal's handler; -1 when none opens. The
// hot-plug thread arms the notification (hotplug_thread.h).
int watchUdevDatabase() {
    const int fd = openUdevDatabase();
    if (fd < 0) return -1;
    struct sigaction action = {};
    action.sa_sigaction = USB_Changed_Callback;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGRTMIN, &action, nullptr);
    return fd;
}

}  // namespace

struct Subscription::Generation {
    JavaVM* m_pjavaVM = nullptr;
    jclass m_javaClass = nullptr;  // a global reference, released once the threads are joined
    jmethodID m_javaMethod = nullptr;
    int m_USB_FileDir = -1;
    bool m_holds_default_context = false;
    HotPlugThread m_hotplug;
    DisplayThread m_display;
    // A thread (not one of the event threads) is joining this generation's threads.
    bool m_claimed = false;
};

Subscription& Subscription::instance() {
    static Subscription* const subscription = new Subscription();
    return *subscription;
}

Subscription::Subscription() = default;
Subscription::~Subscription() = default;

void Subscription::subscribe(JNIEnv* env) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // finishEnded lets go of the lock while it joins: a subscription may have been made, or
    // begun, meanwhile by a Java handler or another thread.
    do {
        if (m_subscribing) {
            // The thread that subscribes (from the class initialiser) and the event threads cannot
            // wait for the subscription under way: it stands, an unsubscription asked for before
            // this call taken back. Any other thread waits for it, and returns once it is made.
            if (t_subscribing || isEventThread()) {
                m_unsubscribe_when_subscribed = false;
                return;
            }
            m_finished.wait(lock, [this] { return !m_subscribing; });
        }
        if (m_current != nullptr) return;
        if (!isEventThread()) finishEnded(env, lock);
    } while (m_current != nullptr || m_subscribing);

    auto g = std::make_unique<Generation>();
    openlog("libNorvek", LOG_PID | LOG_PERROR, 0);
    g_time_t.store(norvek::events::holdOffClockNow());
    if (env->GetJavaVM(&g->m_pjavaVM) != JNI_OK) g->m_pjavaVM = nullptr;
    g_pjavaVM.store(g->m_pjavaVM);

    // The lookup runs DeviceDiscoveryService's static initialiser the first time, Java code that
    // may call the natives again on this thread or wait for other threads that do: it runs
    // without the lock, with the subscription marked as under way (a nested subscription
    // returns at once, an unsubscription meanwhile is carried out when this one is complete).
    m_subscribing = true;
    t_subscribing = true;
    lock.unlock();
    // A failed lookup leaves its exception pending for the caller; no JNI call follows it.
    if (jclass local = env->FindClass(JAVA_CLASS_NAME)) {
        g->m_javaClass = static_cast<jclass>(env->NewGlobalRef(local));
        env->DeleteLocalRef(local);
        g->m_javaMethod = env->GetStaticMethodID(g->m_javaClass, HOT_PLUG_METHOD, VOID_SIGNATURE);
    }
    lock.lock();
    t_subscribing = false;

    log(LOG_INFO, "NORVEK: Native Java subscribeUSBChangeEvents() JavaVM* = %ld",
        addressForLog(g->m_pjavaVM));
    log(LOG_INFO, "NORVEK: Native Java subscribeUSBChangeEvents() JNIEnv = %ld",
        addressForLog(env));
    log(LOG_INFO, "NORVEK: Native Java subscribeUSBChangeEvents() jclass = %ld",
        addressForLog(g->m_javaClass));
    log(LOG_INFO, "NORVEK: Native Java subscribeUSBChangeEvents() jmethodID = %ld",
        addressForLog(g->m_javaMethod));

    g->m_USB_FileDir = watchUdevDatabase();
    if (g->m_pjavaVM != nullptr) {
        g->m_hotplug.start({g->m_pjavaVM, g->m_javaClass, g->m_javaMethod}, g->m_USB_FileDir);
    }
    g->m_display.start();

    g->m_holds_default_context = libusb_init(nullptr) == 0;
    log(LOG_INFO, "NORVEK: startDisplayChangedEventThread(): Entered.\n");
    m_current = std::move(g);
    m_subscribing = false;
    m_finished.notify_all();
    if (m_unsubscribe_when_subscribed) {
        m_unsubscribe_when_subscribed = false;
        endCurrent();
        if (!isEventThread()) finishEnded(env, lock);
    }
}

void Subscription::unsubscribe(JNIEnv* env) {
    std::unique_lock<std::mutex> lock(m_mutex);
    log(LOG_INFO, "NORVEK: Native Java unsubscribeUSBChangeEvents()");
    if (m_subscribing) {
        // The thread that subscribes (from the class initialiser) and the event threads cannot
        // wait for the subscription under way; it ends itself once complete. Any other thread
        // waits for it and ends it.
        if (t_subscribing || isEventThread()) {
            m_unsubscribe_when_subscribed = true;
            return;
        }
        m_finished.wait(lock, [this] { return !m_subscribing; });
    }
    endCurrent();
    if (!isEventThread()) finishEnded(env, lock);
}

// Everything of the unsubscription that waits for no thread, in the design's order. A generation
// ended by one of its own event threads (from a Java handler) is handed to a releaser thread of
// its own, so that it is released as soon as its threads have ended.
void Subscription::endCurrent() {
    g_pjavaVM.store(nullptr);
    if (m_current != nullptr) m_current->m_hotplug.requestStop();
    sleepFully(UNSUBSCRIBE_PAUSE);
    if (m_current != nullptr) {
        // Closed before the hot-plug thread ends: its signal is directed at that thread, whose
        // ID the kernel may give to a new thread afterwards.
        if (m_current->m_USB_FileDir >= 0) {
            close(m_current->m_USB_FileDir);
            m_current->m_USB_FileDir = -1;
        }
        m_current->m_display.requestStop();
    }
    closelog();
    if (m_current != nullptr) {
        if (m_current->m_holds_default_context) {
            m_current->m_holds_default_context = false;
            libusb_exit(nullptr);
        }
        Generation* ended = m_current.get();
        m_ending.push_back(std::move(m_current));
        if (isEventThread()) releaseWhenEnded(ended);
    }
}

// The releaser of one generation: joins its threads and releases it, then ends (detached).
void* Subscription::releaseGeneration(void* generation) {
    pthread_setname_np(pthread_self(), "norvek-release");
    setWatchSignalBlocked(true);
    instance().joinAndRelease(static_cast<Generation*>(generation));
    return nullptr;
}

void Subscription::releaseWhenEnded(Generation* g) {
    g->m_claimed = true;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t releaser;
    // Without a releaser the generation waits for the next call from another thread.
    if (pthread_create(&releaser, &attributes, releaseGeneration, g) != 0) g->m_claimed = false;
    pthread_attr_destroy(&attributes);
}

void Subscription::joinAndRelease(Generation* g) {
    g->m_hotplug.join();
    g->m_display.join();
    // The class reference is deleted through an attachment of this thread to the generation's VM.
    if (g->m_javaClass != nullptr && g->m_pjavaVM != nullptr) {
        JavaAttachment attachment(g->m_pjavaVM);
        if (attachment.env() != nullptr) attachment.env()->DeleteGlobalRef(g->m_javaClass);
        g->m_javaClass = nullptr;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    release(nullptr, g);
    m_finished.notify_all();
}

// Deletes the class reference (through env, when it is still there) and forgets the generation.
// Called with the lock held.
void Subscription::release(JNIEnv* env, Generation* g) {
    if (g->m_javaClass != nullptr && env != nullptr) env->DeleteGlobalRef(g->m_javaClass);
    m_ending.erase(std::find_if(m_ending.begin(), m_ending.end(),
                                [g](const auto& e) { return e.get() == g; }));
}

// Joins the threads of every generation being ended and releases what they used; waits for
// those another thread is joining. Called with the lock held, returns with it held.
void Subscription::finishEnded(JNIEnv* env, std::unique_lock<std::mutex>& lock) {
    while (!m_ending.empty()) {
        std::vector<Generation*> mine;
        for (const auto& g : m_ending) {
            if (!g->m_claimed) {
                g->m_claimed = true;
                mine.push_back(g.get());
            }
        }
        if (mine.empty()) {
            m_finished.wait(lock);
            continue;
        }
        lock.unlock();
        for (Generation* g : mine) {
            g->m_hotplug.join();
            g->m_display.join();
        }
        lock.lock();
        for (Generation* g : mine) release(env, g);
        m_finished.notify_all();
    }
}

}  // namespace norvek::events
