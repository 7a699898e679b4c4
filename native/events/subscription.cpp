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
#include "events/hotplug_signal.h"
#include "events/hotplug_thread.h"
#include "log/log.h"

std::atomic<JavaVM*> g_pjavaVM{nullptr};
std::atomic<int32_t> g_USB_Signal{0};
std::atomic<time_t> g_time_t{0};

namespace norvek::events {
namespace {

// The udev database, in the order tried: where the design expects it, then where udev has kept
// it for years. Only the first one that opens is watched.
constexpr const char* UDEV_DATABASES[] = {"/dev/.udev/db/.", "/run/udev/data/."};
constexpr unsigned long WATCH_MASK = DN_CREATE | DN_DELETE | DN_MULTISHOT;
constexpr std::chrono::microseconds UNSUBSCRIBE_PAUSE{5000};

// Opens the udev database directory and arms its change notification; -1 when none opens.
int watchUdevDatabase() {
    for (const char* directory : UDEV_DATABASES) {
        const int fd = open(directory, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        struct sigaction action = {};
        action.sa_sigaction = USB_Changed_Callback;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        sigaction(SIGRTMIN, &action, nullptr);
        fcntl(fd, F_SETSIG, SIGRTMIN);
        fcntl(fd, F_NOTIFY, WATCH_MASK);
        return fd;
    }
    return -1;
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

// Asked under the lock, also of generations that another thread is joining right now.
bool Subscription::calledFromEventThread() const {
    auto ours = [](const Generation& g) {
        return g.m_hotplug.isCurrentThread() || g.m_display.isCurrentThread();
    };
    if (m_current != nullptr && ours(*m_current)) return true;
    return std::any_of(m_ending.begin(), m_ending.end(),
                       [&ours](const auto& g) { return ours(*g); });
}

void Subscription::subscribe(JNIEnv* env) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_current != nullptr) return;
    if (!calledFromEventThread()) {
        finishEnded(env, lock);
        if (m_current != nullptr) return;  // made meanwhile by a Java handler
    }

    auto g = std::make_unique<Generation>();
    openlog("libNorvek", LOG_PID | LOG_PERROR, 0);
    g_time_t.store(time(nullptr));
    if (env->GetJavaVM(&g->m_pjavaVM) != JNI_OK) g->m_pjavaVM = nullptr;
    g_pjavaVM.store(g->m_pjavaVM);

    // A failed lookup leaves its exception pending for the caller; no JNI call follows it.
    if (jclass local = env->FindClass(JAVA_CLASS_NAME)) {
        g->m_javaClass = static_cast<jclass>(env->NewGlobalRef(local));
        env->DeleteLocalRef(local);
        g->m_javaMethod = env->GetStaticMethodID(g->m_javaClass, HOT_PLUG_METHOD, VOID_SIGNATURE);
    }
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
}

void Subscription::unsubscribe(JNIEnv* env) {
    std::unique_lock<std::mutex> lock(m_mutex);
    log(LOG_INFO, "NORVEK: Native Java unsubscribeUSBChangeEvents()");
    endCurrent();
    if (!calledFromEventThread()) finishEnded(env, lock);
}

// Everything of the unsubscription that waits for no thread, in the design's order; the
// generation in force, if any, joins those being ended.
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
        m_ending.push_back(std::move(m_current));
    }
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
        for (Generation* g : mine) {
            if (g->m_javaClass != nullptr) env->DeleteGlobalRef(g->m_javaClass);
            m_ending.erase(std::find_if(m_ending.begin(), m_ending.end(),
                                        [g](const auto& e) { return e.get() == g; }));
        }
        m_finished.notify_all();
    }
}

}  // namespace norvek::events
