#include "events/subscription.h"

#include <fcntl.h>
#include <libusb.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>

#include "common/full_sleep.h"
#include "events/display_thread.h"
#include "events/event_globals.h"
#include "events/hotplug_signal.h"
#include "events/hotplug_thread.h"
#include "events/java_attachment.h"
#include "events/udev_database.h"
#include "log/log.h"

std::atomic<JavaVM*> g_pjavaVM{nullptr};
std::atomic<int32_t> g_USB_Signal{0};
std::atomic<int64_t> g_time_t{0};

namespace norvek::events {
namespace {

constexpr std::chrono::microseconds UNSUBSCRIBE_PAUSE{5000};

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

// What the subscribing thread found of DeviceDiscoveryService: the class as a global reference
// (null when not found) and its handleUSBHotPlugEvent.
struct Service {
    jclass javaClass = nullptr;
    jmethodID javaMethod = nullptr;
};

// May run the class's static initialiser. A failed lookup leaves its exception pending for the
// caller; no JNI call follows it here.
Service lookUpService(JNIEnv* env) {
    Service found;
    if (jclass local = env->FindClass(JAVA_CLASS_NAME)) {
        found.javaClass = static_cast<jclass>(env->NewGlobalRef(local));
        env->DeleteLocalRef(local);
        found.javaMethod = env->GetStaticMethodID(found.javaClass, HOT_PLUG_METHOD, VOID_SIGNATURE);
    }
    return found;
}

}  // namespace

struct Subscription::Generation {
    JavaVM* m_pjavaVM = nullptr;
    jclass m_javaClass = nullptr;  // a global reference, deleted with the generation
    jmethodID m_javaMethod = nullptr;
    int m_USB_FileDir = -1;
    bool m_holds_default_context = false;
    HotPlugThread m_hotplug;
    DisplayThread m_display;

    Generation() = default;
    Generation(const Generation&) = delete;
    Generation& operator=(const Generation&) = delete;
    // On the thread that lets go of it last: an unsubscribing thread, or one of the generation's
    // own threads at its end (attached to the VM for the length of the deletion).
    ~Generation() {
        if (m_javaClass == nullptr || m_pjavaVM == nullptr) return;
        void* env = nullptr;
        if (m_pjavaVM->GetEnv(&env, JNI_VERSION_1_2) == JNI_OK && env != nullptr) {
            static_cast<JNIEnv*>(env)->DeleteGlobalRef(m_javaClass);
            return;
        }
        JavaAttachment attachment(m_pjavaVM);
        if (attachment.env() != nullptr) attachment.env()->DeleteGlobalRef(m_javaClass);
    }
};

Subscription& Subscription::instance() {
    static Subscription* const subscription = new Subscription();
    return *subscription;
}

Subscription::Subscription() = default;
Subscription::~Subscription() = default;

void Subscription::subscribe(JNIEnv* env) {
    JavaVM* vm = nullptr;
    if (env->GetJavaVM(&vm) != JNI_OK) vm = nullptr;
    uint64_t epoch = 0;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        waitForUnsubscriptions(lock);
        if (m_current != nullptr) return;
        epoch = m_epoch;
    }
    // Without the lock, and with nothing made yet: the lookup may run the class's static
    // initialiser, which may call the natives again or wait for other threads that do.
    const Service found = lookUpService(env);
    std::unique_lock<std::mutex> lock(m_mutex);
    waitForUnsubscriptions(lock);
    if (m_current != nullptr || m_epoch != epoch) {
        // Made meanwhile (by another thread, or by the initialiser on this one), or ended by an
        // unsubscription that came later than this call.
        if (found.javaClass != nullptr) env->DeleteGlobalRef(found.javaClass);
        return;
    }

    auto g = std::make_shared<Generation>();
    g->m_pjavaVM = vm;
    g->m_javaClass = found.javaClass;
    g->m_javaMethod = found.javaMethod;
    openlog("libNorvek", LOG_PID | LOG_PERROR, 0);
    g_time_t.store(norvek::events::holdOffClockNow());
    g_pjavaVM.store(g->m_pjavaVM);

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
        g->m_hotplug.start({g->m_pjavaVM, g->m_javaClass, g->m_javaMethod}, g->m_USB_FileDir, g);
    }
    g->m_display.start(g);

    g->m_holds_default_context = libusb_init(nullptr) == 0;
    log(LOG_INFO, "NORVEK: startDisplayChangedEventThread(): Entered.\n");
    m_current = std::move(g);
}

void Subscription::unsubscribe(JNIEnv*) {
    std::unique_lock<std::mutex> lock(m_mutex);
    waitForUnsubscriptions(lock);
    log(LOG_INFO, "NORVEK: Native Java unsubscribeUSBChangeEvents()");
    ++m_epoch;
    std::shared_ptr<Generation> ended = endCurrent();
    if (ended == nullptr) return;
    ++m_letting_go;
    lock.unlock();
    ended->m_hotplug.joinUnlessInJava();
    ended->m_display.joinUnlessInJava();
    // Released here, unless a thread still in Java holds it: then by that thread at its end.
    ended.reset();
    lock.lock();
    --m_letting_go;
    m_threads_let_go.notify_all();
}

void Subscription::waitForUnsubscriptions(std::unique_lock<std::mutex>& lock) {
    m_threads_let_go.wait(lock, [this] { return m_letting_go == 0; });
}

// Everything of the unsubscription that waits for no thread, in the design's order; gives the
// generation it ended (null when none was in force).
std::shared_ptr<Subscription::Generation> Subscription::endCurrent() {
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
    if (m_current != nullptr && m_current->m_holds_default_context) {
        m_current->m_holds_default_context = false;
        libusb_exit(nullptr);
    }
    return std::move(m_current);
}

}  // namespace norvek::events
